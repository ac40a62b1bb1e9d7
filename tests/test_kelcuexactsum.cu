#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kelcu_cputhreading.hpp"
#include "kelcu_testutil.hpp"
#include "kelcuexactsum.hpp"

using kelcuda::exact_accumulator;

namespace {

// Known answers from tests/exactsum_answers.py: exact rational sums of the
// inputs rounded to nearest, ties to even.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

template <typename T>
struct hand_case {
  const char* name;
  std::vector<T> x;
  T sum;
};

const hand_case<double> kHandD[] = {
    {"empty", {}, 0x0.0p+0},
    {"minus_zero", {-0x0.0p+0}, -0x0.0p+0},
    {"minus_zeros", {-0x0.0p+0, -0x0.0p+0, -0x0.0p+0}, -0x0.0p+0},
    {"mixed_zeros", {-0x0.0p+0, 0x0.0p+0}, 0x0.0p+0},
    {"cancel_to_plus_zero", {-0x1.0000000000000p+0, 0x1.0000000000000p+0}, 0x0.0p+0},
    {"big_small_big", {0x1.1c37937e08000p+53, 0x1.0000000000000p+0, -0x1.1c37937e08000p+53}, 0x1.0000000000000p+0},
    {"big_small_terms",
     {0x1.1c37937e08000p+53, 0x1.a000000000000p+1, -0x1.1c37937e08000p+53, 0x1.4f8b588e368f1p-17, 0x1.4000000000000p+1,
      -0x1.4f8b588e368f1p-17},
     0x1.7000000000000p+2},
    {"tie_to_even_down", {0x1.0000000000000p+53, 0x1.0000000000000p+0}, 0x1.0000000000000p+53},
    {"tie_to_even_up", {0x1.0000000000001p+53, 0x1.0000000000000p+0}, 0x1.0000000000002p+53},
    {"tie_broken_by_sticky",
     {0x1.0000000000000p+53, 0x1.0000000000000p+0, 0x1.0000000000000p-1000},
     0x1.0000000000001p+53},
    {"below_half", {0x1.0000000000000p+0, 0x1.0000000000000p-53, -0x0.0000000000001p-1022}, 0x1.0000000000000p+0},
    {"cancel_to_subnormal",
     {0x1.7e43c8800759cp+996, 0x0.0000000000001p-1022, -0x1.7e43c8800759cp+996},
     0x0.0000000000001p-1022},
    {"subnormals_add_up",
     {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0000000000003p-1022},
     0x0.0000000000006p-1022},
    {"subnormal_to_normal", {0x0.fffffffffffffp-1022, 0x0.0000000000001p-1022}, 0x1.0000000000000p-1022},
    {"min_normal_diff", {0x1.8000000000000p-1022, -0x1.0000000000000p-1022}, 0x0.8000000000000p-1022},
    {"overflow", {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023}, kInf},
    {"overflow_negative", {-0x1.fffffffffffffp+1023, -0x1.fffffffffffffp+1023}, -kInf},
    {"overflow_and_back",
     {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, -0x1.fffffffffffffp+1023},
     0x1.fffffffffffffp+1023},
    {"max_plus_half_ulp_ties_up", {0x1.fffffffffffffp+1023, 0x1.0000000000000p+970}, kInf},
    {"max_plus_below_half_ulp", {0x1.fffffffffffffp+1023, 0x1.0000000000000p+969}, 0x1.fffffffffffffp+1023},
    {"max_plus_half_ulp_minus_tiny",
     {0x1.fffffffffffffp+1023, 0x1.0000000000000p+970, -0x0.0000000000001p-1022},
     0x1.fffffffffffffp+1023},
    {"nan", {0x1.0000000000000p+0, kNaN, 0x1.0000000000000p+1}, kNaN},
    {"inf", {0x1.0000000000000p+0, kInf}, kInf},
    {"minus_inf", {-kInf, 0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023}, -kInf},
    {"both_infs", {kInf, -kInf}, kNaN},
    {"inf_and_nan", {kInf, kNaN}, kNaN},
    {"inf_beats_overflow", {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, -kInf}, -kInf},
};
const hand_case<float> kHandF[] = {
    {"empty", {}, 0x0.0p+0f},
    {"minus_zero", {-0x0.0p+0f}, -0x0.0p+0f},
    {"mixed_zeros", {0x0.0p+0f, -0x0.0p+0f}, 0x0.0p+0f},
    {"big_small_big", {0x1.0000000000000p+30f, 0x1.0000000000000p+0f, -0x1.0000000000000p+30f}, 0x1.0000000000000p+0f},
    {"tie_to_even_down", {0x1.0000000000000p+24f, 0x1.0000000000000p+0f}, 0x1.0000000000000p+24f},
    {"tie_to_even_up", {0x1.0000020000000p+24f, 0x1.0000000000000p+0f}, 0x1.0000040000000p+24f},
    {"tie_broken_by_sticky",
     {0x1.0000000000000p+24f, 0x1.0000000000000p+0f, 0x1.0000000000000p-149f},
     0x1.0000020000000p+24f},
    {"cancel_to_subnormal",
     {0x1.0000000000000p+100f, 0x1.0000000000000p-149f, -0x1.0000000000000p+100f},
     0x1.0000000000000p-149f},
    {"subnormals_add_up",
     {0x1.0000000000000p-149f, 0x1.0000000000000p-149f, 0x1.0000000000000p-148f},
     0x1.0000000000000p-147f},
    {"overflow", {0x1.fffffe0000000p+127f, 0x1.fffffe0000000p+127f}, kInfF},
    {"overflow_and_back",
     {0x1.fffffe0000000p+127f, 0x1.fffffe0000000p+127f, -0x1.fffffe0000000p+127f},
     0x1.fffffe0000000p+127f},
    {"max_plus_half_ulp_ties_up", {0x1.fffffe0000000p+127f, 0x1.0000000000000p+103f}, kInfF},
    {"max_plus_below_half_ulp", {0x1.fffffe0000000p+127f, 0x1.0000000000000p+102f}, 0x1.fffffe0000000p+127f},
    {"nan", {kNaNF, 0x1.0000000000000p+0f}, kNaNF},
    {"minus_inf", {-kInfF, 0x1.fffffe0000000p+127f}, -kInfF},
    {"both_infs", {-kInfF, kInfF}, kNaNF},
};

struct gen_case {
  int kind;
  unsigned long long seed;
  long long N;
  double sum;
  float sumf;
};
constexpr gen_case kGen[] = {
    {0, 1000, 1, -0x1.0f8515d2c8cd0p-1, -0x1.0f85180000000p-1},
    {0, 1000, 1000, 0x1.8f89b6e27b9fap+4, 0x1.8f89780000000p+4},
    {0, 1000, 4097, 0x1.0351e0694299cp+3, 0x1.034fe00000000p+3},
    {0, 1000, 70001, -0x1.9e3a038e38d82p+7, -0x1.9e3c240000000p+7},
    {1, 1001, 1, 0x1.e00f7f3c606d4p-13, 0x1.7c01ee0000000p+8},
    {1, 1001, 1000, -0x1.0cd627f958da0p+62, -0x1.ae78320000000p+35},
    {1, 1001, 4097, -0x1.26d0fbb4d6d58p+65, -0x1.df292c0000000p+36},
    {1, 1001, 70001, 0x1.24ef15d4f8197p+66, 0x1.15febc0000000p+39},
    {2, 1002, 1, -0x1.a317fac7ab8fdp+752, -0x1.f462fe0000000p+94},
    {2, 1002, 1000, -0x1.50a9194fa5f12p+975, 0x1.25ca440000000p+112},
    {2, 1002, 4097, -0x1.1c7640891a2a6p+976, 0x1.d498680000000p+112},
    {2, 1002, 70001, 0x1.67c6760965807p+979, 0x1.45199a0000000p+116},
    {3, 1003, 1, -0x1.89360446679b8p+21, -0x1.3126c00000000p+11},
    {3, 1003, 1000, 0x1.a7721cd0d7d96p+5, 0x1.34ee420000000p+17},
    {3, 1003, 4097, 0x1.90b5b511dd241p+33, 0x1.b216b60000000p+4},
    {3, 1003, 70001, 0x1.1e4c90bd76737p+41, 0x1.a3c9920000000p+5},
    {3, 1003, 100, -0x1.293578a989981p+35, -0x1.e526ae0000000p+4},
};

const gen_case& gen(int kind, long long N) {
  for (const auto& c : kGen)
    if (c.kind == kind && c.N == N) return c;
  return kGen[0];
}

// The generated inputs of exactsum_answers.py, from SplitMix64.
unsigned long long splitmix64(unsigned long long* x) {
  unsigned long long z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
template <typename T, typename U>
T from_bits(U u) {
  T t;
  static_assert(sizeof t == sizeof u, "same size");
  std::memcpy(&t, &u, sizeof t);
  return t;
}

std::vector<double> gen_double(int kind, unsigned long long seed, long long n) {
  std::vector<double> out;
  for (long long i = 0; i < n; ++i) {
    const unsigned long long r = splitmix64(&seed);
    const unsigned long long sign = r & (1ull << 63), mant = r & ((1ull << 52) - 1);
    unsigned long long e = 0;
    if (kind == 0) {
      out.push_back(std::ldexp(static_cast<double>(r >> 11), -52) - 1.0);
      continue;
    }
    if (kind == 1) e = 1023 - 64 + ((r >> 52) & 127);
    if (kind == 2) e = ((r >> 52) & 0x7FF) % 2000;
    if (kind == 3) {
      if (i % 3 == 2) {
        out.push_back(-out[out.size() - 2]);
        continue;
      }
      e = i % 3 == 0 ? 1023 - 20 + ((r >> 52) & 63) : 1023 - 70;
    }
    out.push_back(from_bits<double>(sign | (e << 52) | mant));
  }
  return out;
}

std::vector<float> gen_float(int kind, unsigned long long seed, long long n) {
  std::vector<float> out;
  for (long long i = 0; i < n; ++i) {
    const unsigned w = static_cast<unsigned>(splitmix64(&seed) >> 32);
    const unsigned sign = w & 0x80000000u, mant = w & 0x7FFFFFu;
    unsigned e = 0;
    if (kind == 0) {
      out.push_back(std::ldexp(static_cast<float>(w >> 8), -23) - 1.0f);
      continue;
    }
    if (kind == 1) e = 127 - 30 + ((w >> 23) & 63);
    if (kind == 2) e = ((w >> 23) & 0xFF) % 240;
    if (kind == 3) {
      if (i % 3 == 2) {
        out.push_back(-out[out.size() - 2]);
        continue;
      }
      e = i % 3 == 0 ? 127 - 10 + ((w >> 23) & 31) : 127 - 40;
    }
    out.push_back(from_bits<float>(sign | (e << 23) | mant));
  }
  return out;
}

// Same bits, or both NaN.
template <typename T>
::testing::AssertionResult same(T got, T want) {
  if ((std::isnan(got) && std::isnan(want)) || std::memcmp(&got, &want, sizeof got) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << "got " << got << ", want " << want;
}

template <typename T>
exact_accumulator<T> added(const T* x, long long n) {
  exact_accumulator<T> a;
  for (long long i = 0; i < n; ++i) a.add(x[i]);
  return a;
}

// The sum by every route: one add at a time, the host buffer at every
// vector level the processor has, the device buffer.
template <typename T>
void expect_every_route(const std::vector<T>& x, T want, const char* name) {
  const long long N = static_cast<long long>(x.size());
  EXPECT_TRUE(same(added(x.data(), N).round(), want)) << name << " by add";
  for (kelcuda::host_simd l : kelcu_test::simd_levels()) {
    kelcu_test::simd_cap cap(l);
    EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(x.data(), N), want)) << name << " host, " << kelcuda::host_simd_name(l);
  }
  if (N == 0) {
    EXPECT_TRUE(same(kelcuda::dbuff_sum_exact<T>(nullptr, 0), want)) << name << " device";
    return;
  }
  if (!kelcu_test::have_device()) return;  // the CUDA build without a GPU: the host routes only
  kelcu_test::device_buffer<T> d(x);
  EXPECT_TRUE(same(kelcuda::dbuff_sum_exact<T>(d.get(), N), want)) << name << " device";
}

}  // namespace

TEST(kelcuexactsum, hand_made_cases_by_every_route) {
  KELCU_REQUIRE_DEVICE();
  for (const auto& c : kHandD) expect_every_route(c.x, c.sum, c.name);
  for (const auto& c : kHandF) expect_every_route(c.x, c.sum, c.name);
}

TEST(kelcuexactsum, generated_cases_by_every_route) {
  KELCU_REQUIRE_DEVICE();
  for (const auto& c : kGen) {
    const std::string name = "kind " + std::to_string(c.kind) + " N " + std::to_string(c.N);
    expect_every_route(gen_double(c.kind, c.seed, c.N), c.sum, name.c_str());
    expect_every_route(gen_float(c.kind, c.seed, c.N), c.sumf, name.c_str());
  }
}

// The same cases spread over long buffers of zeros of the expected sign
// (long host buffers go through bins, not one element at a time; 2^16 is a
// whole number of the host's tasks, 100003 is not).
TEST(kelcuexactsum, hand_made_cases_in_long_buffers) {
  KELCU_REQUIRE_DEVICE();
  for (std::size_t n : {std::size_t(1) << 16, std::size_t(100003)}) {
    auto spread = [n](const auto& c) {
      using T = typename std::decay_t<decltype(c.x)>::value_type;
      std::vector<T> x(n, std::signbit(c.sum) && c.sum == 0 ? T(-0.0) : T(0.0));
      for (std::size_t i = 0; i < c.x.size(); ++i) x[(i * 37501 + 11) % n] = c.x[i];
      return x;
    };
    for (const auto& c : kHandD) expect_every_route(spread(c), c.sum, c.name);
    for (const auto& c : kHandF) expect_every_route(spread(c), c.sum, c.name);
  }
}

// Alternating harmonic series of the nearest 1/k: the naive sum is off in
// the last bits.
TEST(kelcuexactsum, alternating_series) {
  struct {
    int n;
    double sum;
    float sumf;
  } cases[] = {{1000, 0x1.62a2af1bd3624p-1, 0x1.62a2b0p-1f}, {100000, 0x1.62e3882a2e519p-1, 0x1.62e388p-1f}};
  for (const auto& c : cases) {
    std::vector<double> x;
    std::vector<float> xf;
    for (int k = 1; k <= c.n; ++k) {
      x.push_back((k % 2 ? 1.0 : -1.0) * (1.0 / k));
      xf.push_back((k % 2 ? 1.0f : -1.0f) * (1.0f / static_cast<float>(k)));
    }
    expect_every_route(x, c.sum, "alternating");
    expect_every_route(xf, c.sumf, "alternating float");
  }
}

// Long runs of one digit: the carries keep up (5000 DBL_MAX is beyond the
// range, 4999 of them taken away is not), 3000 least subnormals are the
// subnormal with significand 3000, and millions of elements of one
// exponent fill no bin past its width.
TEST(kelcuexactsum, carries_over_long_runs) {
  const double dmax = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> x(5000, dmax);
  exact_accumulator<double> a = added(x.data(), 5000);
  EXPECT_TRUE(same(a.round(), std::numeric_limits<double>::infinity()));
  x.insert(x.end(), 4999, -dmax);
  EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(x.data(), 9999), dmax));
  EXPECT_TRUE(same(added(x.data(), 9999).round(), dmax));
  std::vector<double> t(3000, tiny);
  EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(t.data(), 3000), from_bits<double>(3000ull)));
  // Three million elements of one exponent, with every significand bit set
  // (sums from exactsum_answers.py's rational arithmetic).
  for (unsigned w : {1u, 0u}) {
    kelcuda::set_pool_threads(w);
    expect_every_route(std::vector<double>(3000017, 0x1.fffffffffffffp+0), 0x1.6e3687fffffffp+22, "one exponent");
    expect_every_route(std::vector<float>(3000017, 0x1.fffffep+0f), 0x1.6e3686p+22f, "one exponent, float");
  }
  std::vector<float> f(5000, std::numeric_limits<float>::max());
  f.insert(f.end(), 4999, -std::numeric_limits<float>::max());
  EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(f.data(), 9999), std::numeric_limits<float>::max()));
}

// A host bin holds 2048 significands of 53 ones between folds: 16384
// elements of one exponent fill every set's bin to that limit exactly,
// then one chunk more, then a tail (sums from exactsum_answers.py).
TEST(kelcuexactsum, bins_at_their_fold_limit) {
  struct {
    std::size_t n;
    double one, big;
  } cases[] = {{16384, 0x1.fffffffffffffp+14, -0x1.fffffffffffffp+1014},
               {16384 + 512, 0x1.07fffffffffffp+15, -0x1.07fffffffffffp+1015},
               {32768 + 19, 0x1.0025fffffffffp+16, -0x1.0025fffffffffp+1016}};
  for (unsigned w : {1u, 0u}) {
    kelcuda::set_pool_threads(w);
    for (const auto& c : cases) {
      EXPECT_TRUE(same(
          kelcuda::hbuff_sum_exact(std::vector<double>(c.n, 0x1.fffffffffffffp+0).data(), static_cast<long long>(c.n)),
          c.one))
          << c.n << " elements, " << w << " workers";
      EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(std::vector<double>(c.n, -0x1.fffffffffffffp+1000).data(),
                                                static_cast<long long>(c.n)),
                       c.big))
          << c.n << " elements, " << w << " workers";
    }
  }
  kelcuda::set_pool_threads(0);
}

TEST(kelcuexactsum, same_bits_for_every_worker_count) {
  const gen_case& c = gen(2, 70001);  // every exponent
  const std::vector<double> x = gen_double(c.kind, c.seed, c.N);
  const std::vector<float> xf = gen_float(c.kind, c.seed, c.N);
  for (unsigned w : {1u, 2u, 3u, 7u, 16u}) {
    kelcuda::set_pool_threads(w);
    EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(x.data(), c.N), c.sum)) << w << " workers";
    EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(xf.data(), c.N), c.sumf)) << w << " workers";
  }
  kelcuda::set_pool_threads(0);
}

// The kernel at geometries of its caller's choosing, blocks merged on the
// host.
TEST(kelcuexactsum, same_bits_for_every_geometry) {
  KELCU_REQUIRE_DEVICE();
  const gen_case& c = gen(3, 70001);  // cancelling
  const std::vector<double> x = gen_double(c.kind, c.seed, c.N);
  kelcu_test::device_buffer<double> d(x);
  struct {
    int nblocks, nthreads;
  } geometries[] = {{1, 1}, {1, 32}, {3, 7}, {64, 256}, {9, 1024}};
  for (const auto& g : geometries) {
    kelcu_test::device_buffer<exact_accumulator<double>> blocks(std::vector<exact_accumulator<double>>(g.nblocks));
    KELCU_LAUNCH(kelcuda::dbuff_sum_exact_kf<double>, g.nblocks, g.nthreads, sizeof(exact_accumulator<double>))
    (d.get(), c.N, blocks.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    exact_accumulator<double> a;
    for (const auto& b : blocks.read()) a.merge(b);
    EXPECT_TRUE(same(a.round(), c.sum)) << g.nblocks << " x " << g.nthreads;
  }
}

// A split at every position, the two pieces summed on the host and the device
// and merged in both orders.
TEST(kelcuexactsum, same_bits_for_every_split) {
  KELCU_REQUIRE_DEVICE();
  const gen_case& c = gen(3, 100);  // cancelling
  const std::vector<double> x = gen_double(c.kind, c.seed, c.N);
  kelcu_test::device_buffer<double> d(x);
  for (long long p = 0; p <= c.N; ++p) {
    exact_accumulator<double> head, tail;
    ASSERT_EQ(kelcuda::hbuff_accumulate_exact(&head, x.data(), p), kelcuda::kelcu_success);
    ASSERT_EQ(kelcuda::dbuff_accumulate_exact(&tail, d.get() + p, c.N - p), kelcuda::kelcu_success);
    exact_accumulator<double> ht = head, th = tail;
    ht.merge(tail);
    th.merge(head);
    EXPECT_TRUE(same(ht.round(), c.sum)) << "split at " << p;
    EXPECT_TRUE(same(th.round(), c.sum)) << "split at " << p;
  }
}

#ifdef KELCUDA_HOSTEMU
// One buffer spread over four emulated devices, one sum per device, merged.
TEST(kelcuexactsum, several_devices_merge_to_one_sum) {
  kelcu_test::emu_restore restore;
  kelcuda::hostemu::set_device_count(4);
  const gen_case& c = gen(1, 70001);  // 2^-64 .. 2^63
  const std::vector<double> x = gen_double(c.kind, c.seed, c.N);
  exact_accumulator<double> total;
  const long long cuts[] = {0, 1, 30000, 30001, c.N};
  for (int dev = 0; dev < 4; ++dev) {
    ASSERT_EQ(cudaSetDevice(dev), cudaSuccess);
    const std::vector<double> part(x.begin() + cuts[dev], x.begin() + cuts[dev + 1]);
    kelcu_test::device_buffer<double> d(part);
    exact_accumulator<double> a;
    ASSERT_EQ(kelcuda::dbuff_accumulate_exact(&a, d.get(), static_cast<long long>(part.size())),
              kelcuda::kelcu_success);
    total.merge(a);
  }
  EXPECT_TRUE(same(total.round(), c.sum));
}
#endif

namespace {
// A caller's kernel: per-thread accumulators with add(), merged by thread
// 0 of a single block through shared memory, rounded on the device.
__global__ void callers_sum_kf(const float* x, long long n, float* out) {
  KELCU_DYNAMIC_SHARED(exact_accumulator<float>, per_thread);
  exact_accumulator<float> mine;
  for (long long i = threadIdx.x; i < n; i += blockDim.x) mine.add(x[i]);
  per_thread[threadIdx.x] = mine;
  __syncthreads();
  if (threadIdx.x == 0) {
    exact_accumulator<float> all;
    for (unsigned t = 0; t < blockDim.x; ++t) all.merge(per_thread[t]);
    *out = all.round();
  }
}
}  // namespace

TEST(kelcuexactsum, accumulator_in_a_callers_kernel) {
  KELCU_REQUIRE_DEVICE();
  for (const auto& c : kHandF) {
    if (c.x.empty()) continue;
    kelcu_test::device_buffer<float> d(c.x);
    kelcu_test::device_buffer<float> out(std::vector<float>(1));
    KELCU_LAUNCH(callers_sum_kf, 1, 8, 8 * sizeof(exact_accumulator<float>))
    (d.get(), static_cast<long long>(c.x.size()), out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(same(out.read()[0], c.sum)) << c.name;
  }
}

// Bad input: the status of the neighbouring wrappers, the accumulator
// untouched, +0 sums.
TEST(kelcuexactsum, bad_input) {
  const double x[2] = {1.0, 2.0};
  exact_accumulator<double> a;
  a.add(5.0);
  struct {
    exact_accumulator<double>* acc;
    const double* buf;
    long long N;
    int rc;
  } cases[] = {{nullptr, x, 2, kelcuda::kelcu_failure},
               {&a, nullptr, 1, kelcuda::kelcu_failure},
               {&a, x, -1, kelcuda::kelcu_failure},
               {&a, nullptr, 0, kelcuda::kelcu_success},
               {&a, x, 0, kelcuda::kelcu_success}};
  for (const auto& c : cases) {
    EXPECT_EQ(kelcuda::hbuff_accumulate_exact(c.acc, c.buf, c.N), c.rc);
    EXPECT_EQ(kelcuda::dbuff_accumulate_exact(c.acc, c.buf, c.N), c.rc);
    EXPECT_EQ(a.round(), 5.0);
    if (c.acc != nullptr) {
      EXPECT_TRUE(same(kelcuda::hbuff_sum_exact(c.buf, c.N), 0.0));
      EXPECT_TRUE(same(kelcuda::dbuff_sum_exact(c.buf, c.N), 0.0));
    }
  }
}

#ifdef KELCUDA_HOSTEMU
// A failed allocation or copy: kelcu_failure, the line, the accumulator as
// it was, nothing left allocated.
TEST(kelcuexactsum, failed_allocation_or_copy_leaves_the_accumulator) {
  kelcu_test::emu_restore restore;
  const std::vector<double> x = {1.0, 0x1p-60, -1.0};
  kelcu_test::device_buffer<double> d(x);
  const std::size_t live = kelcuda::hostemu::live_blocks();
  exact_accumulator<double> a;
  int rc = 0;
  std::string out;
  const int runs = kelcu_test::each_fault(
      [&] {
        a = exact_accumulator<double>();
        a.add(2.0);
        out = kelcu_test::captured([&] { rc = kelcuda::dbuff_accumulate_exact(&a, d.get(), 3); });
      },
      [&](char kind, int k) {
        EXPECT_EQ(rc, kelcuda::kelcu_failure) << kind << k;
        EXPECT_EQ(a.round(), 2.0) << kind << k;
        EXPECT_EQ(out.rfind("kelcu::dbuff_sum_exact error: ", 0), 0u) << out;
        EXPECT_EQ(kelcuda::hostemu::live_blocks(), live) << kind << k;
      });
  EXPECT_EQ(runs, 2);  // the scratch allocation, the copy back
  EXPECT_EQ(rc, kelcuda::kelcu_success);
  EXPECT_EQ(a.round(), 2.0 + 0x1p-60);
}

// N above 2^31 at the kernel level: in a grid of 2^31 threads, thread 5
// adds elements 5 and 2^31 + 5 and nothing past the end; 1e16 + 3 is a tie
// that rounds to the even 1e16 + 4.
TEST(kelcuexactsum, thread_sum_past_two_to_the_31) {
  const long long N = (1LL << 31) + 6;
  kelcu_test::sparse_array<double> big(static_cast<size_t>(N));
  big.get()[5] = 1e16;
  big.get()[(1LL << 31) + 5] = 3.0;
  exact_accumulator<double> a;
  kelcuda::hostemu::as_thread(dim3(1u << 21), dim3(1024), uint3{0, 0, 0}, uint3{5, 0, 0},
                              [&] { kelcuda::exact_thread_sum(big.get(), N, &a); });
  EXPECT_TRUE(same(a.round(), 10000000000000004.0));
  exact_accumulator<double> last;  // the last thread's only element is 2^31 - 1
  big.get()[(1LL << 31) - 1] = -0.0;
  kelcuda::hostemu::as_thread(dim3(1u << 21), dim3(1024), uint3{(1u << 21) - 1, 0, 0}, uint3{1023, 0, 0},
                              [&] { kelcuda::exact_thread_sum(big.get(), N, &last); });
  EXPECT_TRUE(same(last.round(), -0.0));
}
#endif
