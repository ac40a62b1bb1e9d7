#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"
#include "detail/kelcu_simd.hpp"
#include "kelcu_cpu.hpp"
#include "kelcu_testutil.hpp"
#include "kelcudets.hpp"
#include "kelcuexactsum.hpp"
#include "kelcuphilox.hpp"

namespace {

using kelcuda::host_simd;
using kelcuda::detail::simd_path;
namespace r = kelcuda::random;

constexpr simd_path kPaths[] = {simd_path::dets, simd_path::philox, simd_path::exact_sum};

host_simd lower(host_simd a, host_simd b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

// Puts every cap back when a test ends.
struct restore_caps {
  ~restore_caps() {
    kelcuda::set_host_simd(host_simd::best);
    kelcuda::dets_use_avx(true);
    r::hbuff_philox_use_simd(true);
  }
};

// The level the kernel's view of the processor gives: the flags line of
// /proc/cpuinfo lists only what the operating system enables.
bool level_from_cpuinfo(host_simd& out) {
#if defined(__x86_64__)
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool avx = false, avx2 = false, fma = false, avx512f = false;
    for (std::string w; words >> w;) {
      avx |= w == "avx";
      avx2 |= w == "avx2";
      fma |= w == "fma";
      avx512f |= w == "avx512f";
    }
    out = !avx ? host_simd::sse2 : !(avx2 && fma) ? host_simd::avx : !avx512f ? host_simd::avx2 : host_simd::avx512f;
    return true;
  }
  return false;
#else
  out = host_simd::scalar;
  return true;
#endif
}

TEST(HostSimd, SupportedLevelIsTheOneTheProcessorReports) {
  host_simd want;
  if (!level_from_cpuinfo(want)) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  EXPECT_EQ(kelcuda::host_simd_supported(), want) << kelcuda::host_simd_name(kelcuda::host_simd_supported());
}

// The cap at start: KELCUDA_HOST_SIMD where it names a level (the suite
// runs this test once more with it set), else the highest level.
TEST(HostSimd, StartsAtTheEnvironmentsCap) {
  const struct {
    const char* name;
    host_simd l;
  } kNames[] = {{"scalar", host_simd::scalar}, {"sse2", host_simd::sse2},       {"avx", host_simd::avx},
                {"avx2", host_simd::avx2},     {"avx512f", host_simd::avx512f}, {"best", host_simd::best}};
  host_simd cap = host_simd::best;
  const char* s = std::getenv("KELCUDA_HOST_SIMD");
  for (const auto& n : kNames) {
    EXPECT_STREQ(kelcuda::host_simd_name(n.l), n.name);
    if (s != nullptr && std::string(s) == n.name) cap = n.l;
  }
  const host_simd want = lower(cap, kelcuda::host_simd_supported());
  EXPECT_EQ(kelcuda::get_host_simd(), want);
  for (simd_path p : kPaths) EXPECT_EQ(kelcuda::detail::simd_level(p), want) << static_cast<int>(p);
}

// A cap at or below the processor's level is taken as it is; above it
// (best, or a number past every named level) gives the processor's.
TEST(HostSimd, SwitchCapsEveryPathAndReportsTheLevel) {
  restore_caps restore;
  const host_simd top = kelcuda::host_simd_supported();
  const host_simd asked[] = {host_simd::scalar,         host_simd::sse2,    host_simd::avx,
                             host_simd::avx2,           host_simd::avx512f, host_simd::best,
                             static_cast<host_simd>(7), host_simd::sse2};
  for (host_simd a : asked) {
    const host_simd want = lower(a, top);
    SCOPED_TRACE(static_cast<int>(a));
    EXPECT_EQ(kelcuda::set_host_simd(a), want);
    EXPECT_EQ(kelcuda::get_host_simd(), want);
    for (simd_path p : kPaths) EXPECT_EQ(kelcuda::detail::simd_level(p), want) << static_cast<int>(p);
  }
}

// The units' own switches cap their path alone, under the common cap.
TEST(HostSimd, UnitSwitchesCapTheirOwnPathUnderTheCommonOne) {
  restore_caps restore;
  const host_simd top = kelcuda::host_simd_supported();
  const bool has_avx = top >= host_simd::avx, has_avx2 = top >= host_simd::avx2;

  EXPECT_FALSE(kelcuda::dets_use_avx(false));
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::dets), lower(top, host_simd::sse2));
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::philox), top);
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::exact_sum), top);
  EXPECT_EQ(kelcuda::dets_use_avx(true), has_avx);
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::dets), top);

  EXPECT_FALSE(r::hbuff_philox_use_simd(false));
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::philox), host_simd::scalar);
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::dets), top);
  EXPECT_EQ(r::hbuff_philox_use_simd(true), has_avx2);

  // The common cap below AVX: neither switch can lift its path past it.
  kelcuda::set_host_simd(host_simd::sse2);
  EXPECT_FALSE(kelcuda::dets_use_avx(true));
  EXPECT_FALSE(r::hbuff_philox_use_simd(true));
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::dets), lower(top, host_simd::sse2));
  // Lifting the common cap leaves a unit's own cap in place.
  kelcuda::dets_use_avx(false);
  kelcuda::set_host_simd(host_simd::best);
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::dets), lower(top, host_simd::sse2));
  EXPECT_EQ(kelcuda::detail::simd_level(simd_path::philox), top);
}

// ------------------------------------------------ every path, every level

// The bytes of n values, every NaN as one pattern: which operand's NaN an
// operation passes on is not part of the bits the paths share.
template <class T>
std::vector<unsigned char> bytes_of(const T* p, std::size_t n) {
  std::vector<unsigned char> b(n * sizeof(T));
  if (n != 0) std::memcpy(b.data(), p, b.size());
  if constexpr (std::is_floating_point<T>::value)
    for (std::size_t k = 0; k < n; ++k)
      if (std::isnan(p[k])) {
        const T q = std::numeric_limits<T>::quiet_NaN();
        std::memcpy(b.data() + k * sizeof(T), &q, sizeof q);
      }
  return b;
}
// A matrix as its elements.
template <class T, int N>
std::vector<unsigned char> bytes_of(const kelcuda::cumat_t<T, N>* p, std::size_t n) {
  return bytes_of(n != 0 ? p[0].data() : static_cast<const T*>(nullptr), n * N * N);
}


// Matrices of every sort the lanes treat apart: random, singular (small
// integers, repeated rows), scaled to |det| on either side of the 4 x 4
// inverse's bound 1e-7, non-finite elements; a count that leaves a tail
// past the lane blocks.
template <class M>
std::vector<M> some_matrices() {
  using T = typename M::value_type;
  constexpr int N = M::size, NN = N * N;
  std::mt19937 g(77);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::uniform_int_distribution<int> small(-2, 2);
  const double near_bound[] = {0.5e-7, 0.99e-7, 1.01e-7, 2e-7, 5e-7};
  std::vector<M> out(203);
  for (std::size_t k = 0; k < out.size(); ++k) {
    T* d = out[k].data();
    for (int e = 0; e < NN; ++e) d[e] = k % 3 == 1 ? T(small(g)) : static_cast<T>(u(g));
    if (k % 3 != 1 && k % 4 == 2) {
      const double det = kelcu_test::laplace_det(std::vector<double>(d, d + NN), N);
      const double s = std::pow(near_bound[k % 5] / std::fabs(det), 1.0 / N);
      for (int e = 0; e < NN; ++e) d[e] = static_cast<T>(d[e] * s);
    }
    if (k % 11 == 5) d[k % NN] = std::numeric_limits<T>::infinity();
    if (k % 13 == 6) d[k % NN] = std::numeric_limits<T>::quiet_NaN();
    if (k % 17 == 8)
      for (int j = 0; j < M::size; ++j) out[k](M::size - 1, j) = out[k](0, j);
  }
  return out;
}

template <class M>
std::vector<unsigned char> dets_bytes() {
  const std::vector<M> m = some_matrices<M>();
  std::vector<typename M::value_type> d(m.size());
  kelcuda::dets(m.data(), m.size(), d.data());
  return bytes_of(d.data(), d.size());
}
template <class M>
std::vector<unsigned char> inverses_bytes() {
  const std::vector<M> m = some_matrices<M>();
  std::vector<M> inv(m.size());
  kelcuda::inverses(m.data(), m.size(), inv.data());
  return bytes_of(inv.data(), inv.size());
}

// A fill over several vector groups, starting and ending inside one; on
// one worker and on the pool.
template <class T, class Fill>
std::function<std::vector<unsigned char>()> philox_bytes(int workers, Fill fill) {
  return [workers, fill] {
    r::hbuff_philox_set_workers(workers);
    const long long N = 3 * 4096 * 4 + 37;
    std::vector<T> out(N);
    r::philox_stream s{0xFEEDull, 5, 0x300000001ull};
    EXPECT_EQ(fill(out.data(), N, &s), kelcuda::kelcu_success);
    r::hbuff_philox_set_workers(0);
    return bytes_of(out.data(), out.size());
  };
}

// Sums long enough for the bins: magnitudes over the whole range,
// subnormals, and with `special` an infinity among them.
template <class T>
std::function<std::vector<unsigned char>()> exact_sum_bytes(bool special) {
  return [special] {
    std::mt19937_64 g(5);
    std::uniform_int_distribution<int> e(std::numeric_limits<T>::min_exponent - 30,
                                         std::numeric_limits<T>::max_exponent - 8);
    std::uniform_real_distribution<T> m(-1, 1);
    std::vector<T> x(100003);
    for (T& v : x) v = std::ldexp(m(g), e(g));
    if (special) x[60001] = std::numeric_limits<T>::infinity();
    kelcuda::exact_accumulator<T> acc;
    EXPECT_EQ(kelcuda::hbuff_accumulate_exact(&acc, x.data(), static_cast<long long>(x.size())),
              kelcuda::kelcu_success);
    const T sum = acc.round();
    return bytes_of(&sum, 1);
  };
}

struct path_case {
  const char* name;
  std::function<std::vector<unsigned char>()> run;
};

std::vector<path_case> every_vectorised_path() {
  using namespace kelcuda;
  return {
      {"dets 3x3 double", dets_bytes<cumat3>},
      {"dets 3x3 float", dets_bytes<cumat3f>},
      {"dets 4x4 double", dets_bytes<cumat4>},
      {"dets 4x4 float", dets_bytes<cumat4f>},
      {"inverses 3x3 double", inverses_bytes<cumat3>},
      {"inverses 3x3 float", inverses_bytes<cumat3f>},
      {"inverses 4x4 double", inverses_bytes<cumat4>},
      {"inverses 4x4 float", inverses_bytes<cumat4f>},
      {"philox u32", philox_bytes<unsigned int>(1, r::hbuff_philox_u32)},
      {"philox uniformf", philox_bytes<float>(1, r::hbuff_philox_uniformf)},
      {"philox uniformf on the pool", philox_bytes<float>(0, r::hbuff_philox_uniformf)},
      {"philox uniform", philox_bytes<double>(1, r::hbuff_philox_uniform)},
      {"philox normalf",
       philox_bytes<float>(1, [](float* p, long long n,
                                 r::philox_stream* s) { return r::hbuff_philox_normalf(p, n, 1.5f, 0.25f, s); })},
      {"philox normal",
       philox_bytes<double>(
           1, [](double* p, long long n, r::philox_stream* s) { return r::hbuff_philox_normal(p, n, -1.0, 3.0, s); })},
      {"philox int", philox_bytes<int>(1, [](int* p, long long n,
                                             r::philox_stream* s) { return r::hbuff_philox_int(p, n, -7, 1000, s); })},
      {"exact sum double", exact_sum_bytes<double>(false)},
      {"exact sum double with an infinity", exact_sum_bytes<double>(true)},
      {"exact sum float", exact_sum_bytes<float>(false)},
      {"exact sum float with an infinity", exact_sum_bytes<float>(true)},
  };
}

TEST(HostSimd, EveryPathGivesTheScalarBitsAtEveryLevel) {
  restore_caps restore;
  for (const path_case& c : every_vectorised_path()) {
    std::vector<unsigned char> scalar;
    {
      kelcu_test::simd_cap cap(host_simd::scalar);
      scalar = c.run();
    }
    ASSERT_FALSE(scalar.empty()) << c.name;
    for (host_simd l : kelcu_test::simd_levels()) {
      kelcu_test::simd_cap cap(l);
      EXPECT_TRUE(c.run() == scalar) << c.name << " at " << kelcuda::host_simd_name(l);
    }
  }
}

}  // namespace
