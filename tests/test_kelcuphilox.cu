#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#ifdef KELCUDA_HOSTEMU
#include <sys/mman.h>
#endif

#include "kelcu_testutil.hpp"
#include "kelcuphilox.hpp"
#ifdef KELCU_HAVE_CURAND
#include "curand_reference.hpp"
#endif

namespace fastmath_draws {  // philox_fastmath.cpp, compiled with -ffast-math
float normalf(unsigned long long seed, unsigned long long j);
double normal(unsigned long long seed, unsigned long long j);
float uniformf(unsigned long long seed, unsigned long long w);
double uniform(unsigned long long seed, unsigned long long i);
float logf(float x);
}  // namespace fastmath_draws

namespace r = kelcuda::random;
using r::philox_stream;

namespace {

// Published known answers of Philox4x32-10: counter, key, result.
struct kat {
  unsigned int ctr[4], key[2], out[4];
};
constexpr kat kKats[] = {
    {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
    {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
     {0xffffffff, 0xffffffff},
     {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
    {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
     {0xa4093822, 0x299f31d0},
     {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
};
constexpr int kNumKats = sizeof(kKats) / sizeof(kKats[0]);

// Computes the block function of each case's counter and key in place.
__global__ void kat_kf(kat* cases, int n) {
  for (int i = 0; i < n; ++i) {
    const r::philox4x32_ctr o =
        r::philox4x32_10(r::philox4x32_ctr{{cases[i].ctr[0], cases[i].ctr[1], cases[i].ctr[2], cases[i].ctr[3]}},
                         r::philox4x32_key{{cases[i].key[0], cases[i].key[1]}});
    for (int j = 0; j < 4; ++j) cases[i].out[j] = o.v[j];
  }
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Distance in ulps between a float and the exact value x.
double ulps_f(float got, double x) {
  const float xf = static_cast<float>(x);
  const double ulp = std::nextafter(std::fabs(xf), INFINITY) - std::fabs(xf);
  return std::fabs(static_cast<double>(got) - x) / ulp;
}
double ulps_d(double got, long double x) {
  const double xd = static_cast<double>(x);
  const long double ulp = std::nextafter(std::fabs(xd), static_cast<double>(INFINITY)) - std::fabs(xd);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - x) / ulp);
}

// The six fills on either side, through one interface: the element type,
// its per-index reference and how the stream's offset turns into slots.
enum class fill_kind { u32, uniformf, uniform, normalf, normal, integer };
constexpr float kMeanF = 0.5f, kSdF = 2.0f;
constexpr double kMean = -1.0, kSd = 3.0;
constexpr int kLow = -7, kHigh = 1000;

struct any_buffer {
  std::vector<unsigned char> bytes;
  bool operator==(const any_buffer& o) const { return bytes == o.bytes; }
};

size_t elem_size(fill_kind k) {
  switch (k) {
    case fill_kind::uniform:
    case fill_kind::normal: return 8;
    default: return 4;
  }
}

int host_fill(fill_kind k, void* p, long long N, philox_stream* s) {
  switch (k) {
    case fill_kind::u32: return r::hbuff_philox_u32(static_cast<unsigned*>(p), N, s);
    case fill_kind::uniformf: return r::hbuff_philox_uniformf(static_cast<float*>(p), N, s);
    case fill_kind::uniform: return r::hbuff_philox_uniform(static_cast<double*>(p), N, s);
    case fill_kind::normalf: return r::hbuff_philox_normalf(static_cast<float*>(p), N, kMeanF, kSdF, s);
    case fill_kind::normal: return r::hbuff_philox_normal(static_cast<double*>(p), N, kMean, kSd, s);
    case fill_kind::integer: return r::hbuff_philox_int(static_cast<int*>(p), N, kLow, kHigh, s);
  }
  return 0;
}
int device_fill(fill_kind k, void* p, long long N, philox_stream* s) {
  switch (k) {
    case fill_kind::u32: return r::dbuff_philox_u32(static_cast<unsigned*>(p), N, s);
    case fill_kind::uniformf: return r::dbuff_philox_uniformf(static_cast<float*>(p), N, s);
    case fill_kind::uniform: return r::dbuff_philox_uniform(static_cast<double*>(p), N, s);
    case fill_kind::normalf: return r::dbuff_philox_normalf(static_cast<float*>(p), N, kMeanF, kSdF, s);
    case fill_kind::normal: return r::dbuff_philox_normal(static_cast<double*>(p), N, kMean, kSd, s);
    case fill_kind::integer: return r::dbuff_philox_int(static_cast<int*>(p), N, kLow, kHigh, s);
  }
  return 0;
}

using u128 = unsigned __int128;

// Slots of a stream of 2^64 words: one word per slot for u32 and floats,
// two for doubles and integers.
u128 stream_slots(fill_kind k) {
  switch (k) {
    case fill_kind::u32:
    case fill_kind::uniformf:
    case fill_kind::normalf: return u128(1) << 64;
    default: return u128(1) << 63;
  }
}

// First slot of a fill from the documented alignment: words for u32,
// uniform and normal floats (normals from an even word), word pairs for
// uniform doubles and integers, normal doubles from a multiple of 4 words;
// past the last word the stream starts again.
unsigned long long first_slot(fill_kind k, unsigned long long offset) {
  const u128 o = offset;
  u128 f = 0;
  switch (k) {
    case fill_kind::u32:
    case fill_kind::uniformf: f = o; break;
    case fill_kind::normalf: f = (o + 1) / 2 * 2; break;
    case fill_kind::uniform:
    case fill_kind::integer: f = (o + 1) / 2; break;
    case fill_kind::normal: f = (o + 3) / 4 * 2; break;
  }
  return static_cast<unsigned long long>(f % stream_slots(k));
}

// The offset after a fill of N from offset: normals take whole pairs.
unsigned long long offset_after(fill_kind k, unsigned long long offset, long long N) {
  const bool pairs = k == fill_kind::normalf || k == fill_kind::normal;
  const u128 used = pairs ? (N + 1) / 2 * 2 : N;
  const u128 end = (first_slot(k, offset) + used) % stream_slots(k);
  return static_cast<unsigned long long>(end * (stream_slots(k) == (u128(1) << 64) ? 1 : 2));
}

// The per-index draws, element by element.
any_buffer reference(fill_kind k, unsigned long long seed, unsigned long long offset, long long N,
                     unsigned long long q = r::philox_host_order) {
  any_buffer out;
  out.bytes.resize(N * elem_size(k));
  const unsigned long long f = first_slot(k, offset);
  for (long long e = 0; e < N; ++e) {
    unsigned char* d = out.bytes.data() + e * elem_size(k);
    const unsigned long long i = static_cast<unsigned long long>((f + static_cast<u128>(e)) % stream_slots(k));
    switch (k) {
      case fill_kind::u32: {
        unsigned v = r::philox_word(seed, q, i);
        std::memcpy(d, &v, 4);
      } break;
      case fill_kind::uniformf: {
        float v = r::philox_uniformf(seed, q, i);
        std::memcpy(d, &v, 4);
      } break;
      case fill_kind::uniform: {
        double v = r::philox_uniform(seed, q, i);
        std::memcpy(d, &v, 8);
      } break;
      case fill_kind::normalf: {
        float v = kMeanF + kSdF * r::philox_normalf(seed, q, i);
        std::memcpy(d, &v, 4);
      } break;
      case fill_kind::normal: {
        double v = kMean + kSd * r::philox_normal(seed, q, i);
        std::memcpy(d, &v, 8);
      } break;
      case fill_kind::integer: {
        int v = r::philox_int(seed, q, i, kLow, kHigh);
        std::memcpy(d, &v, 4);
      } break;
    }
  }
  return out;
}

any_buffer host_result(fill_kind k, philox_stream* s, long long N) {
  any_buffer out;
  out.bytes.assign(N * elem_size(k), 0xAB);
  EXPECT_EQ(host_fill(k, out.bytes.data(), N, s), kelcuda::kelcu_success);
  return out;
}
any_buffer device_result(fill_kind k, philox_stream* s, long long N) {
  any_buffer out;
  out.bytes.assign(N * elem_size(k), 0xAB);
  kelcu_test::device_buffer<unsigned char> d(out.bytes);
  EXPECT_EQ(device_fill(k, d.get(), N, s), kelcuda::kelcu_success);
  out.bytes = d.read();
  return out;
}

constexpr fill_kind kKinds[] = {fill_kind::u32,     fill_kind::uniformf, fill_kind::uniform,
                                fill_kind::normalf, fill_kind::normal,   fill_kind::integer};

// Restores the host fills' defaults when a test ends.
struct host_defaults {
  ~host_defaults() {
    r::hbuff_philox_set_workers(0);
    kelcuda::set_host_simd(kelcuda::host_simd::best);
  }
};

}  // namespace

TEST(Philox, KnownAnswersOnHostAndDevice) {
  for (const kat& k : kKats) {
    const r::philox4x32_ctr o = r::philox4x32_10(r::philox4x32_ctr{{k.ctr[0], k.ctr[1], k.ctr[2], k.ctr[3]}},
                                                 r::philox4x32_key{{k.key[0], k.key[1]}});
    for (int j = 0; j < 4; ++j) EXPECT_EQ(o.v[j], k.out[j]) << "word " << j;
  }
  KELCU_REQUIRE_DEVICE();
  std::vector<kat> cases(kKats, kKats + kNumKats);
  for (kat& c : cases) std::memset(c.out, 0, sizeof c.out);
  kelcu_test::device_buffer<kat> d(cases);
  KELCU_LAUNCH(kat_kf, 1, 1)(d.get(), kNumKats);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cases = d.read();
  for (int i = 0; i < kNumKats; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(cases[i].out[j], kKats[i].out[j]);
}

// The stream layouts, key = the seed's halves, b = w / 4: word w is word
// w mod 4 of the block with counter (b >> 16, b >> 48, b mod 2^16, 0) in
// the host generator order, (b mod 2^32, b >> 32, q mod 2^32, q >> 32) in
// subsequence q.
TEST(Philox, WordLayout) {
  const unsigned long long seed = 0x0123456789ABCDEFull;
  const r::philox4x32_key key{{0x89ABCDEFu, 0x01234567u}};
  for (unsigned long long w :
       {0ull, 5ull, 4ull * 65535 + 3, 4ull * 65536 + 1, (1ull << 38) + 2, (1ull << 52) + 7, ~0ull - 2}) {
    const unsigned long long b = w / 4;
    const r::philox4x32_ctr host =
        r::philox4x32_10(r::philox4x32_ctr{{static_cast<unsigned>(b >> 16), static_cast<unsigned>(b >> 48),
                                            static_cast<unsigned>(b % 65536), 0u}},
                         key);
    EXPECT_EQ(r::philox_word(seed, w), host.v[w % 4]) << w;
    EXPECT_EQ(r::philox_word(seed, r::philox_host_order, w), host.v[w % 4]) << w;
    for (unsigned long long q : {0ull, 1ull, 0xFFFFFFFFull, 0x0000000500000003ull}) {
      const r::philox4x32_ctr dev =
          r::philox4x32_10(r::philox4x32_ctr{{static_cast<unsigned>(b), static_cast<unsigned>(b >> 32),
                                              static_cast<unsigned>(q), static_cast<unsigned>(q >> 32)}},
                           key);
      EXPECT_EQ(r::philox_word(seed, q, w), dev.v[w % 4]) << w << " subsequence " << q;
    }
  }
}

// The device API's draws after curand_init(seed, subsequence, offset):
// words and uniform floats bit for bit, uniform doubles (curand_uniform2_double)
// bit for bit, normal floats within a few ulp (cuRAND's host code takes the
// platform's log and sin/cos), normal doubles within 1e-14: cuRAND's host
// code rounds the angle v pi before its sin, an error of up to 4.4e-16
// times a radius below 9. From the fills and from the per-index draws.
TEST(Philox, SubsequencesMatchCurandDeviceApi) {
#ifndef KELCU_HAVE_CURAND
  GTEST_SKIP() << "cuRAND not found at build time: the comparison with its device API is skipped";
#else
  namespace cd = curand_reference::device;
  struct probe {
    unsigned long long seed, q, offset;
  };
  const probe probes[] = {
      {0, 0, 0}, {7, 1, 4}, {1234, 0xFFFFFFFFull, 2}, {~0ull, 0x123456789ull, (1ull << 40) + 8}, {42, 3, 6}};
  const size_t n = 4100;  // more than a vector group of the host fills
  double worst_f = 0, worst_d = 0;
  for (const probe& p : probes) {
    SCOPED_TRACE(testing::Message() << "seed " << p.seed << " subsequence " << p.q << " offset " << p.offset);
    std::vector<unsigned> cw(n), ow(n);
    std::vector<float> cf(n), of(n), cn(n), on(n);
    std::vector<double> cu(n), ou(n), cnd(n), ond(n);
    cd::words(p.seed, p.q, p.offset, cw.data(), n);
    cd::uniformf(p.seed, p.q, p.offset, cf.data(), n);
    cd::normalf(p.seed, p.q, p.offset, cn.data(), n);
    cd::uniform2(p.seed, p.q, p.offset, cu.data(), n);
    cd::normal2(p.seed, p.q, p.offset, cnd.data(), n);
    philox_stream s{p.seed, p.offset, p.q};
    ASSERT_EQ(r::hbuff_philox_u32(ow.data(), n, &s), kelcuda::kelcu_success);
    s.offset = p.offset;
    ASSERT_EQ(r::hbuff_philox_uniformf(of.data(), n, &s), kelcuda::kelcu_success);
    s.offset = p.offset;
    ASSERT_EQ(r::hbuff_philox_normalf(on.data(), n, 0.0f, 1.0f, &s), kelcuda::kelcu_success);
    s.offset = p.offset;
    ASSERT_EQ(r::hbuff_philox_uniform(ou.data(), n, &s), kelcuda::kelcu_success);
    s.offset = p.offset;
    ASSERT_EQ(r::hbuff_philox_normal(ond.data(), n, 0.0, 1.0, &s), kelcuda::kelcu_success);
    EXPECT_TRUE(same_bits(cw, ow));
    EXPECT_TRUE(same_bits(cf, of));
    EXPECT_TRUE(same_bits(cu, ou));
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(r::philox_word(p.seed, p.q, p.offset + i), cw[i]);
      EXPECT_EQ(r::philox_uniform(p.seed, p.q, p.offset / 2 + i), cu[i]);
      worst_f = std::max(worst_f, ulps_f(on[i], cn[i]));
      worst_f = std::max(worst_f, ulps_f(r::philox_normalf(p.seed, p.q, p.offset + i), cn[i]));
      // Normal doubles start at a multiple of 4 words; cuRAND's straddle
      // blocks from other offsets.
      if (p.offset % 4 != 0) continue;
      worst_d = std::max(worst_d, std::fabs(ond[i] - cnd[i]));
      worst_d = std::max(worst_d, std::fabs(r::philox_normal(p.seed, p.q, p.offset / 2 + i) - cnd[i]));
    }
  }
  std::printf("subsequences: normal floats at most %.2f ulp, doubles %.2g from cuRAND's device API\n", worst_f,
              worst_d);
  EXPECT_LE(worst_f, 4.0);
  EXPECT_LE(worst_d, 1e-14);
#endif
}

// Every stream is 2^64 words long: the per-index draws take their index
// modulo the stream, and fills that reach the last words go on at word 0,
// host and device, in both orders, equal to the per-index draws.
TEST(Philox, StreamWrapsAtTheLastWord) {
  const unsigned long long seed = 0xDEADBEEF00C0FFEEull, half = 1ull << 63;
  for (unsigned long long q : {r::philox_host_order, 12345ull}) {
    for (unsigned long long i : {0ull, 1ull, 6ull, half - 1}) {
      EXPECT_EQ(r::philox_uniform(seed, q, i + half), r::philox_uniform(seed, q, i)) << i;
      EXPECT_EQ(r::philox_int(seed, q, i + half, kLow, kHigh), r::philox_int(seed, q, i, kLow, kHigh)) << i;
      EXPECT_EQ(r::philox_normal(seed, q, i + half), r::philox_normal(seed, q, i)) << i;
    }
  }
  const bool device = kelcu_test::have_device();
  const unsigned long long last16 = ~0ull - 15;
  struct row {
    unsigned long long offset;
    long long N;
  };
  const row rows[] = {{last16, 37}, {last16 + 3, 16}, {~0ull - 1, 3}, {~0ull, 1}, {~0ull, 70}, {last16 + 1, 9000}};
  for (unsigned long long q : {r::philox_host_order, 12345ull}) {
    for (fill_kind k : kKinds) {
      for (const row& rw : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(k) << " subsequence " << q << " offset "
                                        << rw.offset << " N " << rw.N);
        const any_buffer ref = reference(k, seed, rw.offset, rw.N, q);
        philox_stream s{seed, rw.offset, q};
        EXPECT_TRUE(host_result(k, &s, rw.N) == ref);
        EXPECT_EQ(s.offset, offset_after(k, rw.offset, rw.N));
        if (!device) continue;
        s.offset = rw.offset;
        EXPECT_TRUE(device_result(k, &s, rw.N) == ref);
        EXPECT_EQ(s.offset, offset_after(k, rw.offset, rw.N));
      }
    }
  }
}

TEST(Philox, MatchesCurandHostGenerator) {
#ifndef KELCU_HAVE_CURAND
  GTEST_SKIP() << "cuRAND not found at build time: the comparison with its host generator is skipped";
#else
  struct probe {
    unsigned long long seed, offset;
    size_t n;
  };
  const probe probes[] = {{0, 0, 1001},
                          {1, 3, 517},
                          {1234, 1, 4099},
                          {0x0123456789ABCDEFull, 5, 31},
                          {42, (1ull << 36) + 3, 1003},
                          {~0ull, (1ull << 40) + 1, 70001},
                          {7, 262142, 9}};
  for (const probe& p : probes) {
    std::vector<unsigned> cw(p.n), ow(p.n);
    std::vector<float> cf(p.n), of(p.n);
    ASSERT_TRUE(curand_reference::words(p.seed, p.offset, cw.data(), p.n));
    ASSERT_TRUE(curand_reference::uniformf(p.seed, p.offset, cf.data(), p.n));
    philox_stream s{p.seed, p.offset};
    ASSERT_EQ(r::hbuff_philox_u32(ow.data(), p.n, &s), kelcuda::kelcu_success);
    s.offset = p.offset;
    ASSERT_EQ(r::hbuff_philox_uniformf(of.data(), p.n, &s), kelcuda::kelcu_success);
    EXPECT_TRUE(same_bits(cw, ow)) << "seed " << p.seed << " offset " << p.offset;
    EXPECT_TRUE(same_bits(cf, of)) << "seed " << p.seed << " offset " << p.offset;
  }
  // Normal floats: the same pairs and angles; cuRAND's host code takes the
  // platform's logf/sinf/cosf, ours its own, so allow a few ulp.
  double worst = 0;
  for (probe p : {probe{0, 0, 1 << 16}, probe{99, 6, 4098}, probe{0xFEDCBA9876543210ull, (1ull << 36) + 2, 1 << 16}}) {
    const size_t n = p.n;
    const unsigned long long seed = p.seed;
    std::vector<float> c(n), o(n);
    ASSERT_TRUE(curand_reference::normalf(seed, p.offset, c.data(), n));
    philox_stream s{seed, p.offset};
    ASSERT_EQ(r::hbuff_philox_normalf(o.data(), n, 0.0f, 1.0f, &s), kelcuda::kelcu_success);
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, ulps_f(o[i], c[i]));
  }
  RecordProperty("max_ulp_vs_curand_normal", std::to_string(worst));
  std::printf("normal floats: at most %.2f ulp from cuRAND's host generator\n", worst);
  EXPECT_LE(worst, 4.0);
#endif
}

// The library's log and sin/cos against double (float) and long double
// (double) references, on the ranges the normal draws use.
TEST(Philox, ElementaryFunctionsWithinTwoUlp) {
  double wl = 0, ws = 0, wc = 0;
  const unsigned long long seed = 2024;
  for (unsigned long long i = 0; i < (1u << 18); ++i) {
    const float u = r::philox_uniformf(seed, i);  // (0, 1], every binade down to 2^-33
    wl = std::max(wl, ulps_f(r::philox_logf(u), std::log(static_cast<double>(u))));
    const float v = static_cast<float>(r::philox_word(seed, i + (1u << 20))) * 0x1p-29f;  // [0, 8]
    float s, c;
    r::philox_sincosf(v, &s, &c);
    ws = std::max(ws, ulps_f(s, std::sin(static_cast<double>(v))));
    wc = std::max(wc, ulps_f(c, std::cos(static_cast<double>(v))));
  }
  for (float u : {1.0f, 0x1p-33f, 0x1.fffffep-1f, 0.5f, 0x1.6a09e6p-1f, 0x1.6a09e8p-1f})
    wl = std::max(wl, ulps_f(r::philox_logf(u), std::log(static_cast<double>(u))));
  EXPECT_LE(wl, 2.0);
  EXPECT_LE(ws, 2.0);
  EXPECT_LE(wc, 2.0);

  // Double: the half-turn reduction in long double is exact, so the
  // reference is good near the zeros as well.
  const long double pi_l = 3.141592653589793238462643383279502884L;
  double dl = 0, ds = 0, dc = 0;
  for (unsigned long long i = 0; i < (1u << 17); ++i) {
    const double u = r::philox_uniform(seed, i);
    dl = std::max(dl, ulps_d(r::philox_log(u), std::log(static_cast<long double>(u))));
    const double v = 2.0 * r::philox_uniform(seed + 1, i);
    const long double q = std::nearbyint(2.0L * v), rr = v - q / 2;
    const long double sr = std::sin(pi_l * rr), cr = std::cos(pi_l * rr);
    const int qi = static_cast<int>(q) & 3;
    const long double sref = qi == 0 ? sr : qi == 1 ? cr : qi == 2 ? -sr : -cr;
    const long double cref = qi == 0 ? cr : qi == 1 ? -sr : qi == 2 ? -cr : sr;
    double s, c;
    r::philox_sincospi(v, &s, &c);
    ds = std::max(ds, ulps_d(s, sref));
    dc = std::max(dc, ulps_d(c, cref));
  }
  EXPECT_LE(dl, 2.0);
  EXPECT_LE(ds, 2.0);
  EXPECT_LE(dc, 2.0);

  // The square roots of the radii, built from multiply-adds: within 1 ulp
  // over the range -2 log u takes (below 46 for floats, 75 for doubles).
  using r::philox_detail::scalar_f32;
  using r::philox_detail::scalar_f64;
  double qf = 0, qd = 0;
  for (unsigned long long i = 0; i < (1u << 18); ++i) {
    const float x = -2.0f * r::philox_logf(r::philox_uniformf(seed + 2, i));
    qf = std::max(qf, ulps_f(r::philox_detail::sqrt_core<scalar_f32>(x), std::sqrt(static_cast<double>(x))));
    const double y = -2.0 * r::philox_log(r::philox_uniform(seed + 3, i));
    qd = std::max(qd, ulps_d(r::philox_detail::sqrt_core<scalar_f64>(y), std::sqrt(static_cast<long double>(y))));
  }
  EXPECT_LE(qf, 1.0);
  EXPECT_LE(qd, 1.0);
  EXPECT_EQ(r::philox_detail::sqrt_core<scalar_f32>(0.0f), 0.0f);
  EXPECT_EQ(r::philox_detail::sqrt_core<scalar_f64>(0.0), 0.0);
  std::printf("max ulp: logf %.2f sinf %.2f cosf %.2f log %.2f sinpi %.2f cospi %.2f sqrtf %.2f sqrt %.2f\n", wl, ws,
              wc, dl, ds, dc, qf, qd);
}

// Uniform doubles and integers against independent formulas: 53 bits
// lo ^ (hi << 21) at (z + 1/2) 2^-53 (the top value kept below 1), and
// low + floor(r span / 2^64) in 128-bit arithmetic.
TEST(Philox, UniformDoubleAndBoundedInteger) {
  const unsigned words[][2] = {{0, 0}, {1, 0}, {0xffffffff, 0xffffffff}, {0x12345678, 0x9abcdef0}, {0, 0x80000000}};
  for (const auto& w : words) {
    const unsigned long long z = w[0] ^ (static_cast<unsigned long long>(w[1]) << 21);
    const long double exact = (static_cast<long double>(z) + 0.5L) * 0x1p-53L;
    const double u = r::philox_to_uniform(w[0], w[1]);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_LE(std::fabs(static_cast<long double>(u) - exact), 0x1p-54L);
    struct bounds {
      int low, high;
    };
    for (bounds b :
         {bounds{0, 10}, bounds{-5, 5}, bounds{INT32_MIN, INT32_MAX}, bounds{7, 8}, bounds{3, 3}, bounds{9, -2}}) {
      const int got = r::philox_to_int(w[0], w[1], b.low, b.high);
      if (b.low >= b.high) {
        EXPECT_EQ(got, b.low);
        continue;
      }
      const unsigned __int128 rr = (static_cast<unsigned __int128>(w[1]) << 32) | w[0];
      const long long span = static_cast<long long>(b.high) - b.low;
      const long long expect = b.low + static_cast<long long>((rr * static_cast<unsigned __int128>(span)) >> 64);
      EXPECT_EQ(got, expect);
    }
  }
  std::vector<int> v(100000);
  philox_stream s{5, 0};
  ASSERT_EQ(r::hbuff_philox_int(v.data(), v.size(), 0, 10, &s), kelcuda::kelcu_success);
  std::vector<int> count(10, 0);
  for (int x : v) {
    ASSERT_GE(x, 0);
    ASSERT_LT(x, 10);
    ++count[x];
  }
  for (int c : count) EXPECT_NEAR(c, 10000, 600);
}

// Host fills with one worker, scalar or vector, with many workers, device
// fills, a launch of the kernel with another geometry and the per-index
// draws: the same bytes, for every kind.
TEST(Philox, SameBitsEverywhere) {
  host_defaults restore;
  const unsigned long long seed = 0xC0FFEE1234ull, offset = 13;
  const long long N = 3 * 16384 + 4097;  // several chunks, odd
  for (unsigned long long q : {r::philox_host_order, 0ull, 0x500000007ull})
    for (fill_kind k : kKinds) {
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(k) << " subsequence " << q);
      const any_buffer ref = reference(k, seed, offset, N, q);
      philox_stream s{seed, offset, q};
      r::hbuff_philox_set_workers(1);
      kelcuda::set_host_simd(kelcuda::host_simd::scalar);
      EXPECT_TRUE(host_result(k, &s, N) == ref);
      const unsigned long long after = s.offset;
      s.offset = offset;
      kelcuda::set_host_simd(kelcuda::host_simd::best);
      EXPECT_TRUE(host_result(k, &s, N) == ref);
      r::hbuff_philox_set_workers(5);
      s.offset = offset;
      EXPECT_TRUE(host_result(k, &s, N) == ref);
      EXPECT_EQ(s.offset, after);
      if (!kelcu_test::have_device()) continue;
      s.offset = offset;
      EXPECT_TRUE(device_result(k, &s, N) == ref);
      EXPECT_EQ(s.offset, after);
    }
}

// Fills past 16 MB take another store path: the same values as the scalar
// path, aligned or not.
TEST(Philox, LargeFillsGiveTheSameValues) {
  host_defaults restore;
  const long long N = (1 << 22) + 5;
  for (unsigned long long offset : {0ull, 3ull}) {
    // The first word of every vector group at a 32-byte boundary.
    std::vector<float> a(N + 16), b(N);
    float* pa = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(a.data()) + 31) & ~std::uintptr_t(31));
    pa += offset % 8;
    philox_stream s{21, offset};
    ASSERT_EQ(r::hbuff_philox_uniformf(pa, N, &s), kelcuda::kelcu_success);
    kelcuda::set_host_simd(kelcuda::host_simd::scalar);
    s.offset = offset;
    ASSERT_EQ(r::hbuff_philox_uniformf(b.data(), N, &s), kelcuda::kelcu_success);
    kelcuda::set_host_simd(kelcuda::host_simd::best);
    EXPECT_EQ(std::memcmp(pa, b.data(), N * sizeof(float)), 0) << offset;
  }
}

// Launches the kernel of a fill over the plan of (offset, N).
void launch_kernel(fill_kind k, void* out, long long N, unsigned long long seed, unsigned long long offset,
                   kelcuda::kelcu_geometry g) {
  namespace d = r::philox_detail;
  const int slots = elem_size(k) == 8 || k == fill_kind::integer ? 2 : 4;
  const int words = slots == 2 ? 2 : 1, pair = k == fill_kind::normalf || k == fill_kind::normal ? 2 : 1;
  const d::fill_plan p = d::plan_fill(offset, N, slots, words, pair);
  switch (k) {
    case fill_kind::u32:
      KELCU_LAUNCH(r::dbuff_philox_u32_kf, g.nblocks, g.nthreads)(static_cast<unsigned*>(out), N, p, seed);
      break;
    case fill_kind::uniformf:
      KELCU_LAUNCH(r::dbuff_philox_uniformf_kf, g.nblocks, g.nthreads)(static_cast<float*>(out), N, p, seed);
      break;
    case fill_kind::uniform:
      KELCU_LAUNCH(r::dbuff_philox_uniform_kf, g.nblocks, g.nthreads)(static_cast<double*>(out), N, p, seed);
      break;
    case fill_kind::normalf:
      KELCU_LAUNCH(r::dbuff_philox_normalf_kf, g.nblocks, g.nthreads)
      (static_cast<float*>(out), N, kMeanF, kSdF, p, seed);
      break;
    case fill_kind::normal:
      KELCU_LAUNCH(r::dbuff_philox_normal_kf, g.nblocks, g.nthreads)(static_cast<double*>(out), N, kMean, kSd, p, seed);
      break;
    case fill_kind::integer:
      KELCU_LAUNCH(r::dbuff_philox_int_kf, g.nblocks, g.nthreads)(static_cast<int*>(out), N, kLow, kHigh, p, seed);
      break;
  }
}

// The kernels themselves, over whole grids (on the host backend the fills
// take the host path): every element as the host fill gives it, whatever
// the geometry, the buffer's alignment (whole blocks stored at once or one
// by one), the partial blocks at either end; nothing written around.
TEST(Philox, KernelsOverWholeGrids) {
  KELCU_REQUIRE_DEVICE();
  const unsigned long long seed = 77;
  const long long kGuard = 8;
  for (fill_kind k : kKinds) {
    const size_t es = elem_size(k);
    for (unsigned long long offset : {0ull, 1ull, 3ull, 6ull}) {
      for (long long N : {1ll, 3ll, 6ll, 4099ll}) {
        philox_stream s{seed, offset};
        const any_buffer want = host_result(k, &s, N);
        for (long long shift : {0ll, 1ll, 3ll}) {
          const r::philox_detail::fill_plan p = r::philox_detail::plan_fill(offset, N, 4, 1, 1);
          for (kelcuda::kelcu_geometry g :
               {r::philox_detail::philox_geometry(p.nblocks), kelcuda::kelcu_geometry{3, 32}}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(k) << " offset " << offset << " N " << N << " shift "
                                            << shift << " grid " << g.nblocks << " x " << g.nthreads);
            const std::vector<unsigned char> init((N + 2 * kGuard) * es, 0xAB);
            kelcu_test::device_buffer<unsigned char> d(init);
            launch_kernel(k, d.get() + (kGuard + shift) * es, N, seed, offset, g);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<unsigned char> got = d.read();
            EXPECT_EQ(std::memcmp(got.data() + (kGuard + shift) * es, want.bytes.data(), N * es), 0);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + (kGuard + shift) * es, init.begin()));
            EXPECT_TRUE(std::equal(got.begin() + (kGuard + shift + N) * es, got.end(), init.begin()));
          }
        }
      }
    }
  }
}

// Fills of N1 and then N2 elements equal one fill of N1 + N2 (normals:
// N1 even), on both sides.
TEST(Philox, SplittingChangesNothing) {
  const unsigned long long offset = 7;
  const long long n1s[] = {2, 6, 1000, 20000}, N2 = 3001;
  for (fill_kind k : kKinds) {
    for (long long N1 : n1s) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(k) << " N1 " << N1);
      philox_stream whole{11, offset}, split{11, offset};
      const any_buffer all = host_result(k, &whole, N1 + N2);
      any_buffer a = host_result(k, &split, N1), b = host_result(k, &split, N2);
      a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
      EXPECT_TRUE(a == all);
      EXPECT_EQ(split.offset, whole.offset);
      if (!kelcu_test::have_device()) continue;
      philox_stream ds{11, offset};
      any_buffer da = device_result(k, &ds, N1), db = device_result(k, &ds, N2);
      da.bytes.insert(da.bytes.end(), db.bytes.begin(), db.bytes.end());
      EXPECT_TRUE(da == all);
      EXPECT_EQ(ds.offset, whole.offset);
    }
  }
}

// The offset after a fill: what the fill consumed, from the alignment rule.
TEST(Philox, OffsetAdvance) {
  struct row {
    fill_kind k;
    unsigned long long offset;
    long long N;
    unsigned long long after;
  };
  const row rows[] = {
      {fill_kind::u32, 5, 7, 12},     {fill_kind::uniformf, 0, 1, 1}, {fill_kind::normalf, 5, 7, 14},
      {fill_kind::normalf, 4, 6, 10}, {fill_kind::uniform, 5, 3, 12}, {fill_kind::integer, 4, 1, 6},
      {fill_kind::normal, 5, 3, 16},  {fill_kind::normal, 8, 2, 12},  {fill_kind::normal, 1, 1, 8},
  };
  for (const row& rw : rows) {
    std::vector<unsigned char> buf(rw.N * elem_size(rw.k));
    philox_stream s{3, rw.offset};
    ASSERT_EQ(host_fill(rw.k, buf.data(), rw.N, &s), kelcuda::kelcu_success);
    EXPECT_EQ(s.offset, rw.after) << static_cast<int>(rw.k) << " offset " << rw.offset << " N " << rw.N;
  }
}

// Null stream, null buffer with N >= 1, negative N: failure, nothing
// written, offset unchanged; N = 0 succeeds and changes nothing.
TEST(Philox, Guards) {
  const bool have_device = kelcu_test::have_device();
  std::unique_ptr<kelcu_test::device_buffer<unsigned char>> d;
  if (have_device) d.reset(new kelcu_test::device_buffer<unsigned char>(std::vector<unsigned char>(64, 0xAB)));
  for (fill_kind k : kKinds) {
    for (bool device : {false, true}) {
      if (device && !have_device) continue;
      auto fill = [&](void* p, long long N, philox_stream* s) {
        return device ? device_fill(k, p, N, s) : host_fill(k, p, N, s);
      };
      std::vector<unsigned char> host(64, 0xAB);
      void* buf = device ? static_cast<void*>(d->get()) : host.data();
      philox_stream s{1, 9};
      const std::string out = kelcu_test::captured([&] {
        EXPECT_EQ(fill(buf, 4, nullptr), kelcuda::kelcu_failure);
        EXPECT_EQ(fill(nullptr, 1, &s), kelcuda::kelcu_failure);
        EXPECT_EQ(fill(buf, -1, &s), kelcuda::kelcu_failure);
        EXPECT_EQ(fill(buf, 0, &s), kelcuda::kelcu_success);
        EXPECT_EQ(fill(nullptr, 0, &s), kelcuda::kelcu_success);
      });
      EXPECT_EQ(out, "");
      EXPECT_EQ(s.offset, 9u);
      const std::vector<unsigned char> now = device ? d->read() : host;
      EXPECT_EQ(now, std::vector<unsigned char>(64, 0xAB));
    }
  }
}

#ifdef KELCUDA_HOSTEMU
// A device fill without a device prints the wrapper's line and leaves the
// offset as it was.
TEST(Philox, DeviceFailurePrintsItsLine) {
  kelcu_test::device_buffer<float> d(std::vector<float>(16, 0.0f));
  kelcu_test::emu_restore restore;  // ends first: the buffer is freed with the device back
  kelcuda::hostemu::set_device_count(0);
  philox_stream s{1, 3};
  int rc = 0;
  const std::string out = kelcu_test::captured([&] { rc = r::dbuff_philox_uniformf(d.get(), 16, &s); });
  EXPECT_EQ(rc, kelcuda::kelcu_failure);
  EXPECT_EQ(out, "kelcu::dbuff_philox error: " + kelcu_test::describe(cudaErrorNoDevice) + "\n");
  EXPECT_EQ(s.offset, 3u);
}

// On the host backend a device fill of a live allocation runs on the host;
// a buffer that is not one goes to the kernel, whose checks report it as a
// GPU faults: a host pointer, and a fill longer than its allocation.
TEST(Philox, DeviceFillsOfBadBuffersAreReported) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<float> d(std::vector<float>(16, 0.0f));
  std::vector<float> host(64, 0.0f);
  struct bad_case {
    const char* what;
    float* buf;
    long long n;
    cudaError_t err;
  };
  const bad_case cases[] = {
    {"the correct twin", d.get(), 16, cudaSuccess},
    {"a host pointer", host.data(), 16, cudaErrorIllegalAddress},
#if !defined(__SANITIZE_ADDRESS__)
    // ASan reports the overrun itself and stops.
    {"longer than the allocation", d.get(), 4096, cudaErrorIllegalAddress},
#endif
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    philox_stream s{1, 3};
    int rc = 0;
    testing::internal::CaptureStderr();
    const std::string out = kelcu_test::captured([&] { rc = r::dbuff_philox_uniformf(c.buf, c.n, &s); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.err == cudaSuccess ? kelcuda::kelcu_success : kelcuda::kelcu_failure);
    EXPECT_EQ(s.offset, c.err == cudaSuccess ? 3u + 16u : 3u);
    if (c.err == cudaSuccess) {
      EXPECT_EQ(out + err, "");
    } else {
      EXPECT_NE(err.find("illegal address"), std::string::npos) << err;
      EXPECT_EQ(out, "kelcu::dbuff_philox error: " + kelcu_test::describe(c.err) + "\n");
    }
    kelcuda::hostemu::reset();
  }
  EXPECT_EQ(host, std::vector<float>(64, 0.0f)) << "the host buffer is untouched";
}

// N above 2^31: the last thread of the launch the wrapper would make
// reaches the end of the fill with 64-bit slots, through the kernel itself,
// on an address range reserved but touched only where that thread writes.
TEST(Philox, HugeFillAtKernelLevel) {
  const long long N = (1ll << 33) + 5;
  const unsigned long long seed = 9, offset = (1ull << 36) + 3;
  const size_t bytes = static_cast<size_t>(N) * sizeof(float);
  void* const mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  float* const out = static_cast<float*>(mem);
  const r::philox_detail::fill_plan p = r::philox_detail::plan_fill(offset, N, 4, 1, 1);
  const kelcuda::kelcu_geometry g = r::philox_detail::philox_geometry(p.nblocks);
  const long long G = 1ll * g.nblocks * g.nthreads;
  kelcuda::hostemu::as_thread(dim3(g.nblocks), dim3(g.nthreads), uint3{static_cast<unsigned>(g.nblocks - 1), 0, 0},
                              uint3{static_cast<unsigned>(g.nthreads - 1), 0, 0},
                              [&] { r::dbuff_philox_uniformf_kf(out, N, p, seed); });
  // That thread's blocks: G, 2 G, ... (the fill starts at slot 3 of its
  // first block, so block 0 is partial and whole blocks count from 1).
  const long long last_whole = (3 + N) / 4;
  long long checked = 0, last = -1;
  bool values_ok = true;
  for (long long b = G; b < last_whole; b += G) {
    for (int m = 0; m < 4; ++m) {
      const long long e = 4 * b + m - 3;
      values_ok = values_ok && out[e] == r::philox_uniformf(seed, offset + static_cast<unsigned long long>(e));
      last = e;
      ++checked;
    }
  }
  munmap(mem, bytes);
  EXPECT_TRUE(values_ok);
  EXPECT_GT(checked, 0);
  EXPECT_GT(last, N - 4 * G);
  EXPECT_LT(last, N);
  EXPECT_GT(p.nblocks, 1ll << 31);
}
#endif

// The per-index draws in a file compiled with -ffast-math give the bits of
// the library's fills (reassociation would drop the rounding steps of the
// angle reduction), and the logarithm its values near 1.
TEST(Philox, FastMathConsumersGetTheSameBits) {
  const unsigned long long seed = 0x5EED, offset = 0;
  const long long N = 1 << 14;
  std::vector<float> nf(N), uf(N);
  std::vector<double> nd(N), ud(N);
  philox_stream s{seed, offset};
  ASSERT_EQ(r::hbuff_philox_normalf(nf.data(), N, 0.0f, 1.0f, &s), kelcuda::kelcu_success);
  s.offset = offset;
  ASSERT_EQ(r::hbuff_philox_normal(nd.data(), N, 0.0, 1.0, &s), kelcuda::kelcu_success);
  s.offset = offset;
  ASSERT_EQ(r::hbuff_philox_uniformf(uf.data(), N, &s), kelcuda::kelcu_success);
  s.offset = offset;
  ASSERT_EQ(r::hbuff_philox_uniform(ud.data(), N, &s), kelcuda::kelcu_success);
  long long differ = 0;
  for (long long j = 0; j < N; ++j) {
    differ += fastmath_draws::normalf(seed, j) != nf[j];
    differ += fastmath_draws::normal(seed, j) != nd[j];
    differ += fastmath_draws::uniformf(seed, j) != uf[j];
    differ += fastmath_draws::uniform(seed, j) != ud[j];
  }
  EXPECT_EQ(differ, 0);
  for (float x : {1.0f, 0.999f, 0.5f, 1e-30f, 0.70710677f}) EXPECT_EQ(fastmath_draws::logf(x), r::philox_logf(x)) << x;
}

// Adjacent pairs of uniform floats (lag 1 and 2) on a 64 x 64 grid: chi^2
// per degree of freedom near 1 (its standard deviation is about 0.02).
TEST(Philox, AdjacentPairsUniform) {
  const int N = 1 << 20;
  std::vector<float> x(N);
  philox_stream s{1, 0};
  ASSERT_EQ(r::hbuff_philox_uniformf(x.data(), N, &s), kelcuda::kelcu_success);
  for (int lag : {1, 2}) {
    std::vector<long long> cells(4096, 0);
    for (int i = 0; i + lag < N; ++i)
      ++cells[static_cast<int>(x[i] * 64.0f) % 64 * 64 + static_cast<int>(x[i + lag] * 64.0f) % 64];
    const double e = (N - lag) / 4096.0;
    double chi2 = 0;
    for (long long c : cells) chi2 += (c - e) * (c - e) / e;
    EXPECT_LT(chi2 / 4095, 1.15) << "lag " << lag;
    EXPECT_GT(chi2 / 4095, 0.85) << "lag " << lag;
  }
}
