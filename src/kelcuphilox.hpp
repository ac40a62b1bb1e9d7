/// @file kelcuphilox.hpp
/// Counter-based random streams: Philox4x32-10, every value a pure function
/// of (seed, subsequence, index).
///
/// Two counter layouts, both cuRAND's. A stream in cuRAND's host generator
/// order (subsequence philox_host_order, the default): word w of seed s is
/// word w mod 4 of philox4x32_10 with key (s mod 2^32, s / 2^32) and counter
/// (b / 2^16 mod 2^32, b / 2^48, b mod 2^16, 0), b = w / 4. Subsequence q of
/// the device API (any other value): counter (b mod 2^32, b / 2^32, q mod
/// 2^32, q / 2^32), so word w of (s, q) is what curand() returns after
/// curand_init(s, q, w) on a curandStatePhilox4_32_10_t. Uniform floats are
/// cuRAND's bit for bit; the normal transform uses the library's own log and
/// sin/cos with explicit rounding, so the device, any number of host workers
/// and the per-index draws give the same bits whatever the platform's libm.
///
/// Every stream is 2^64 words long and wraps: word indices are taken modulo
/// 2^64 (indices of double draws, two words each, modulo 2^63), and a fill
/// that runs past the last word continues at word 0.
///
/// Index units of the per-index draws: words for philox_word,
/// philox_uniformf and philox_normalf (normal j uses words 2(j/2) and
/// 2(j/2) + 1, as curand_normal); pairs of words for philox_uniform and
/// philox_int (index i uses words 2i, 2i + 1, as curand_uniform2_double);
/// for philox_normal, normal j uses words 4(j/2) to 4(j/2) + 3 (two per
/// element, as curand_normal2_double).
///
/// Fills advance stream->offset (in words) by what they consume. A fill
/// starts at the first word of its kind at or after the offset: any word
/// for u32 and uniform floats, an even word for normal floats, uniform
/// doubles and integers, a multiple of 4 for normal doubles; normal fills
/// consume whole pairs. So fills of N1 and then N2 elements equal one fill
/// of N1 + N2 (for normals, N1 even). They return kelcu_success, or
/// kelcu_failure for a null stream, a null buffer with N >= 1 or N < 0
/// (nothing written, offset unchanged); N = 0 succeeds and changes nothing.
/// The device fills are one launch each; CUDA errors are printed as
/// "kelcu::dbuff_philox error: <description>", and the offset advances only
/// when the kernel ran.
#pragma once

#include <cmath>
#include <cstring>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {
namespace random {

struct philox4x32_ctr {
  unsigned int v[4];
};
struct philox4x32_key {
  unsigned int v[2];
};

/// Subsequence value that selects cuRAND's host generator order.
constexpr unsigned long long philox_host_order = ~0ull;

/// A position in a Philox stream. philox_stream{seed, offset} keeps cuRAND's
/// host generator order; philox_stream{seed, offset, q} is subsequence q of
/// the device API, curand_init(seed, q, offset).
struct philox_stream {
  unsigned long long seed;
  unsigned long long offset;  ///< in 32-bit words, modulo 2^64
  unsigned long long subsequence = philox_host_order;
};

namespace philox_detail {
constexpr unsigned int kMul0 = 0xD2511F53u, kMul1 = 0xCD9E8D57u;
constexpr unsigned int kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;

__host__ __device__ inline unsigned int mulhilo(unsigned int a, unsigned int b, unsigned int* hi) {
#ifdef __CUDA_ARCH__
  *hi = __umulhi(a, b);
  return a * b;
#else
  const unsigned long long p = static_cast<unsigned long long>(a) * b;
  *hi = static_cast<unsigned int>(p >> 32);
  return static_cast<unsigned int>(p);
#endif
}
}  // namespace philox_detail

/// The Philox4x32 block function, 10 rounds.
__host__ __device__ inline philox4x32_ctr philox4x32_10(philox4x32_ctr c, philox4x32_key k) {
#ifdef __CUDA_ARCH__
#pragma unroll
#endif
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k.v[0] += philox_detail::kWeyl0;
      k.v[1] += philox_detail::kWeyl1;
    }
    unsigned int hi0, hi1;
    const unsigned int lo0 = philox_detail::mulhilo(philox_detail::kMul0, c.v[0], &hi0);
    const unsigned int lo1 = philox_detail::mulhilo(philox_detail::kMul1, c.v[2], &hi1);
    c = philox4x32_ctr{{hi1 ^ c.v[1] ^ k.v[0], lo1, hi0 ^ c.v[3] ^ k.v[1], lo0}};
  }
  return c;
}

/// Blocks of four words in a stream: block numbers are taken modulo this
/// plus one (2^62 blocks, 2^64 words).
constexpr unsigned long long philox_block_mask = (1ull << 62) - 1;

/// The counter of block b of a subsequence (see the top of this file).
__host__ __device__ inline philox4x32_ctr philox_counter(unsigned long long subsequence, unsigned long long b) {
  b &= philox_block_mask;
  if (subsequence == philox_host_order)
    return {{static_cast<unsigned int>(b >> 16), static_cast<unsigned int>(b >> 48),
             static_cast<unsigned int>(b & 0xFFFFu), 0u}};
  return {{static_cast<unsigned int>(b), static_cast<unsigned int>(b >> 32), static_cast<unsigned int>(subsequence),
           static_cast<unsigned int>(subsequence >> 32)}};
}

/// Block b of a subsequence of seed: words 4b to 4b + 3.
__host__ __device__ inline philox4x32_ctr philox_block(unsigned long long seed, unsigned long long subsequence,
                                                       unsigned long long b) {
  const philox4x32_key k{{static_cast<unsigned int>(seed), static_cast<unsigned int>(seed >> 32)}};
  return philox4x32_10(philox_counter(subsequence, b), k);
}
/// Block b in the host generator order.
__host__ __device__ inline philox4x32_ctr philox_block(unsigned long long seed, unsigned long long b) {
  return philox_block(seed, philox_host_order, b);
}

namespace philox_detail {

template <typename To, typename From>
__host__ __device__ inline To bit_cast(From f) {
  To t;
  std::memcpy(&t, &f, sizeof t);
  return t;
}

// A product the compiler cannot fuse into a following addition, whatever
// the contraction flags of the file that includes this (host code; the
// device uses the non-fusing intrinsics).
template <typename T>
inline __attribute__((always_inline)) T opaque(T x) {
#if defined(__x86_64__) && !defined(__CUDA_ARCH__)
  __asm__("" : "+x"(x));
#endif
  return x;
}

// A consumer's -ffast-math (reassociation, reciprocals) would merge or drop
// the steps that rely on rounding, such as x + 1.5 2^23 - 1.5 2^23 in the
// angle reduction: under those flags every host step also goes through
// opaque, so the per-index draws keep their bits whatever the flags.
#if !defined(__CUDA_ARCH__) && (defined(__FAST_MATH__) || defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__))
#ifndef __x86_64__
#error "kelcuphilox.hpp: the Philox draws need IEEE rounding; compile this file without -ffast-math"
#endif
#define KELCU_PHILOX_STEP(x) opaque(x)
#else
#define KELCU_PHILOX_STEP(x) (x)
#endif

// Scalar rounding operations, each rounded once: intrinsics on the device
// (no contraction), plain operations on the host (the library is built
// without contraction). Division and square root are built from these
// (div_core, sqrt_core): the device's correctly rounded ones are calls.
struct scalar_f32 {
  using F = float;
  using U = unsigned int;
  __host__ __device__ static F splat(F a) { return a; }
  __host__ __device__ static F mul(F a, F b) {
#ifdef __CUDA_ARCH__
    return __fmul_rn(a, b);
#else
    return opaque(a * b);
#endif
  }
  __host__ __device__ static F add(F a, F b) {
#ifdef __CUDA_ARCH__
    return __fadd_rn(a, b);
#else
    return KELCU_PHILOX_STEP(a + b);
#endif
  }
  __host__ __device__ static F sub(F a, F b) {
#ifdef __CUDA_ARCH__
    return __fsub_rn(a, b);
#else
    return KELCU_PHILOX_STEP(a - b);
#endif
  }
  __host__ __device__ static F fma(F a, F b, F c) {
#ifdef __CUDA_ARCH__
    return __fmaf_rn(a, b, c);
#else
    return KELCU_PHILOX_STEP(std::fma(a, b, c));
#endif
  }
  // a b + c where a b is exact: one instruction where fusing is free, the
  // same bits either way.
  __host__ __device__ static F fma_exact(F a, F b, F c) {
#ifdef __CUDA_ARCH__
    return __fmaf_rn(a, b, c);
#else
    return KELCU_PHILOX_STEP(a * b + c);
#endif
  }
  __host__ __device__ static F u2f(U x) {
#ifdef __CUDA_ARCH__
    return __uint2float_rn(x);
#else
    return static_cast<float>(x);
#endif
  }
  __host__ __device__ static F i2f(U x) { return static_cast<float>(static_cast<int>(x)); }
  __host__ __device__ static U bits(F x) {
#ifdef __CUDA_ARCH__
    return __float_as_uint(x);
#else
    return bit_cast<U>(x);
#endif
  }
  __host__ __device__ static F from_bits(U x) {
#ifdef __CUDA_ARCH__
    return __uint_as_float(x);
#else
    return bit_cast<F>(x);
#endif
  }
  __host__ __device__ static U srai(U x, int n) { return static_cast<U>(static_cast<int>(x) >> n); }

  static constexpr U kSqrtHalfBits = 0x3f3504f3u;  // sqrt(1/2)
  static constexpr U kMantMask = 0x007fffffu;
  static constexpr int kMantBits = 23;
  static constexpr int kSignBit = 31;
  static constexpr F kLn2Hi = 0x1.62e3p-1f;  // trailing zeros: k ln2_hi is exact
  static constexpr F kLn2Lo = 0x1.2fefa4p-17f;
  static constexpr F kRound = 0x1.8p23f;
  static constexpr F kTwoOverPi = 0x1.45f306p-1f;
  // cuRAND's angle step: 2^-32 times 2 pi rounded to float, and its half.
  static constexpr F kAngle = 0x1.921fb6p-30f;
  static constexpr F kAngleHalf = 0x1.921fb6p-31f;
  static constexpr int kLogTerms = 5, kSinTerms = 4, kCosTerms = 5;
  static constexpr int kRecipSteps = 2, kRsqrtSteps = 2;  // the last correction squares the error once more
  static constexpr U kRsqrtMagic = 0x5f3759dfu;
  // 2 / (2j + 3): the atanh series after its first term.
  __host__ __device__ static constexpr F log_c(int j) {
    return j == 0   ? 0x1.555556p-1f
           : j == 1 ? 0x1.99999ap-2f
           : j == 2 ? 0x1.24924ap-2f
           : j == 3 ? 0x1.c71c72p-3f
                    : 0x1.745d18p-3f;
  }
  // (-1)^(j+1) / (2j + 3)! and (-1)^(j+1) / (2j + 2)!
  __host__ __device__ static constexpr F sin_c(int j) {
    return j == 0 ? -0x1.555556p-3f : j == 1 ? 0x1.111112p-7f : j == 2 ? -0x1.a01a02p-13f : 0x1.71de3ap-19f;
  }
  __host__ __device__ static constexpr F cos_c(int j) {
    return j == 0   ? -0x1p-1f
           : j == 1 ? 0x1.555556p-5f
           : j == 2 ? -0x1.6c16c2p-10f
           : j == 3 ? 0x1.a01a02p-16f
                    : -0x1.27e4fcp-22f;
  }
  // pi / 2 in three parts.
  __host__ __device__ static constexpr F pio2(int j) {
    return j == 0 ? 0x1.921fb6p+0f : j == 1 ? -0x1.777a5cp-25f : -0x1.ee59dap-50f;
  }
};

struct scalar_f64 {
  using F = double;
  using U = unsigned long long;
  __host__ __device__ static F splat(F a) { return a; }
  __host__ __device__ static F mul(F a, F b) {
#ifdef __CUDA_ARCH__
    return __dmul_rn(a, b);
#else
    return opaque(a * b);
#endif
  }
  __host__ __device__ static F add(F a, F b) {
#ifdef __CUDA_ARCH__
    return __dadd_rn(a, b);
#else
    return KELCU_PHILOX_STEP(a + b);
#endif
  }
  __host__ __device__ static F sub(F a, F b) {
#ifdef __CUDA_ARCH__
    return __dsub_rn(a, b);
#else
    return KELCU_PHILOX_STEP(a - b);
#endif
  }
  __host__ __device__ static F fma(F a, F b, F c) {
#ifdef __CUDA_ARCH__
    return __fma_rn(a, b, c);
#else
    return KELCU_PHILOX_STEP(std::fma(a, b, c));
#endif
  }
  __host__ __device__ static F i2f(U x) { return static_cast<double>(static_cast<long long>(x)); }
  __host__ __device__ static U bits(F x) {
#ifdef __CUDA_ARCH__
    return static_cast<U>(__double_as_longlong(x));
#else
    return bit_cast<U>(x);
#endif
  }
  __host__ __device__ static F from_bits(U x) {
#ifdef __CUDA_ARCH__
    return __longlong_as_double(static_cast<long long>(x));
#else
    return bit_cast<F>(x);
#endif
  }
  __host__ __device__ static U srai(U x, int n) { return static_cast<U>(static_cast<long long>(x) >> n); }

  static constexpr U kSqrtHalfBits = 0x3fe6a09e667f3bcdull;
  static constexpr U kMantMask = 0x000fffffffffffffull;
  static constexpr int kMantBits = 52;
  static constexpr int kSignBit = 63;
  static constexpr F kLn2Hi = 0x1.62e42feep-1;
  static constexpr F kLn2Lo = 0x1.a39ef35793c76p-33;
  static constexpr F kRound = 0x1.8p52;
  static constexpr F kPiHi = 0x1.921fb54442d18p+1;
  static constexpr F kPiLo = 0x1.1a62633145c07p-53;
  static constexpr int kLogTerms = 9, kSinTerms = 8, kCosTerms = 9;
  static constexpr int kRecipSteps = 3, kRsqrtSteps = 3;
  static constexpr U kRsqrtMagic = 0x5fe6eb50c7b537a9ull;
  __host__ __device__ static constexpr F log_c(int j) {
    return j == 0   ? 0x1.5555555555555p-1
           : j == 1 ? 0x1.999999999999ap-2
           : j == 2 ? 0x1.2492492492492p-2
           : j == 3 ? 0x1.c71c71c71c71cp-3
           : j == 4 ? 0x1.745d1745d1746p-3
           : j == 5 ? 0x1.3b13b13b13b14p-3
           : j == 6 ? 0x1.1111111111111p-3
           : j == 7 ? 0x1.e1e1e1e1e1e1ep-4
                    : 0x1.af286bca1af28p-4;
  }
  // (-1)^(j+1) pi^(2j+3) / (2j + 3)! and (-1)^(j+1) pi^(2j+2) / (2j + 2)!
  __host__ __device__ static constexpr F sin_c(int j) {
    return j == 0   ? -0x1.4abbce625be53p+2
           : j == 1 ? 0x1.466bc6775aae2p+1
           : j == 2 ? -0x1.32d2cce62bd86p-1
           : j == 3 ? 0x1.50783487ee782p-4
           : j == 4 ? -0x1.e3074fde8871fp-8
           : j == 5 ? 0x1.e8f434d018d63p-12
           : j == 6 ? -0x1.6fadb9f155744p-16
                    : 0x1.aaec32af93359p-21;
  }
  __host__ __device__ static constexpr F cos_c(int j) {
    return j == 0   ? -0x1.3bd3cc9be45dep+2
           : j == 1 ? 0x1.03c1f081b5ac4p+2
           : j == 2 ? -0x1.55d3c7e3cbffap+0
           : j == 3 ? 0x1.e1f506891babbp-3
           : j == 4 ? -0x1.a6d1f2a204a8cp-6
           : j == 5 ? 0x1.f9d38a3763cc3p-10
           : j == 6 ? -0x1.b6e24f44b128fp-14
           : j == 7 ? 0x1.20c62c2f2d7f5p-18
                    : -0x1.2a0c591af8314p-23;
  }
};

#ifdef __CUDA_ARCH__
#define KELCU_PHILOX_FN __device__ __forceinline__
#else
#define KELCU_PHILOX_FN __host__ __device__ inline __attribute__((always_inline))
#endif
#include "detail/kelcu_philoxmath.hpp"
#undef KELCU_PHILOX_FN

}  // namespace philox_detail

/// The library's own elementary functions on the ranges the normal draws
/// use, each within 2 ulp of the exact value: log for x in (0, 1], sin and
/// cos of v in [0, 8] (float), sin(pi v) and cos(pi v) for v in [0, 2].
__host__ __device__ inline float philox_logf(float x) { return philox_detail::log_core<philox_detail::scalar_f32>(x); }
__host__ __device__ inline double philox_log(double x) { return philox_detail::log_core<philox_detail::scalar_f64>(x); }
__host__ __device__ inline void philox_sincosf(float v, float* s, float* c) {
  philox_detail::sincos_core<philox_detail::scalar_f32>(v, s, c);
}
__host__ __device__ inline void philox_sincospi(double v, double* s, double* c) {
  philox_detail::sincospi_core<philox_detail::scalar_f64>(v, s, c);
}

namespace philox_detail {
// low + floor(r span / 2^64), span >= 1.
__host__ __device__ inline int int_in_span(unsigned int lo, unsigned int hi, unsigned int low, unsigned int span) {
  unsigned int t;  // (lo span) >> 32
  mulhilo(lo, span, &t);
  const unsigned long long q = (static_cast<unsigned long long>(hi) * span + t) >> 32;
  return static_cast<int>(low + static_cast<unsigned int>(q));
}
}  // namespace philox_detail

/// Transforms of words, for kernels that compute a block once.
/// Uniform float in (0, 1]: word 2^-32 + 2^-33 in float (cuRAND's).
__host__ __device__ inline float philox_to_uniformf(unsigned int x) {
  return philox_detail::uniformf_core<philox_detail::scalar_f32>(x);
}
/// Uniform double in (0, 1) from 53 bits, lo ^ (hi << 21) (cuRAND's
/// layout); the one value that would round to 1 gives 1 - 2^-53.
__host__ __device__ inline double philox_to_uniform(unsigned int lo, unsigned int hi) {
  using M = philox_detail::scalar_f64;
  const unsigned long long z = static_cast<unsigned long long>(lo) ^ (static_cast<unsigned long long>(hi) << 21);
  const double u = M::fma(static_cast<double>(z), 0x1p-53, 0x1p-54);
  return u < 1.0 ? u : 0x1.fffffffffffffp-1;
}
/// low + floor(r span / 2^64) for the 64 bits r = lo + 2^32 hi: in [low,
/// high), bias below span / 2^64; low >= high gives low.
__host__ __device__ inline int philox_to_int(unsigned int lo, unsigned int hi, int low, int high) {
  if (low >= high) return low;
  return philox_detail::int_in_span(lo, hi, static_cast<unsigned int>(low),
                                    static_cast<unsigned int>(high) - static_cast<unsigned int>(low));
}
/// Box-Muller on words x (radius) and y (angle): z0 = r sin, z1 = r cos.
__host__ __device__ inline void philox_boxmullerf(unsigned int x, unsigned int y, float* z0, float* z1) {
  philox_detail::boxmullerf_core<philox_detail::scalar_f32>(x, y, z0, z1);
}
/// The same in double from four words: radius from uniform (x0, x1), angle
/// pi v with v = 2 w 2^-53 + 2^-53 from w = y0 ^ (y1 << 21).
__host__ __device__ inline void philox_boxmuller(unsigned int x0, unsigned int x1, unsigned int y0, unsigned int y1,
                                                 double* z0, double* z1) {
  using M = philox_detail::scalar_f64;
  const double u = philox_to_uniform(x0, x1);
  const unsigned long long w = static_cast<unsigned long long>(y0) ^ (static_cast<unsigned long long>(y1) << 21);
  const double v = M::fma(static_cast<double>(w), 0x1p-52, 0x1p-53);
  const double r = philox_detail::sqrt_core<M>(M::mul(philox_log(u), -2.0));
  double s, c;
  philox_sincospi(v, &s, &c);
  *z0 = M::mul(r, s);
  *z1 = M::mul(r, c);
}

/// Per-index draws (see the top of this file for the index units), with a
/// subsequence (philox_host_order: the host generator order) or without one
/// (the host generator order).
__host__ __device__ inline unsigned int philox_word(unsigned long long seed, unsigned long long subsequence,
                                                    unsigned long long w) {
  return philox_block(seed, subsequence, w >> 2).v[w & 3];
}
__host__ __device__ inline float philox_uniformf(unsigned long long seed, unsigned long long subsequence,
                                                 unsigned long long w) {
  return philox_to_uniformf(philox_word(seed, subsequence, w));
}
__host__ __device__ inline double philox_uniform(unsigned long long seed, unsigned long long subsequence,
                                                 unsigned long long i) {
  const philox4x32_ctr b = philox_block(seed, subsequence, i >> 1);
  const int p = static_cast<int>(i & 1) * 2;
  return philox_to_uniform(b.v[p], b.v[p + 1]);
}
__host__ __device__ inline int philox_int(unsigned long long seed, unsigned long long subsequence, unsigned long long i,
                                          int low, int high) {
  const philox4x32_ctr b = philox_block(seed, subsequence, i >> 1);
  const int p = static_cast<int>(i & 1) * 2;
  return philox_to_int(b.v[p], b.v[p + 1], low, high);
}
__host__ __device__ inline float philox_normalf(unsigned long long seed, unsigned long long subsequence,
                                                unsigned long long j) {
  const philox4x32_ctr b = philox_block(seed, subsequence, j >> 2);
  const int p = static_cast<int>(j & 2);
  float z0, z1;
  philox_boxmullerf(b.v[p], b.v[p + 1], &z0, &z1);
  return (j & 1) ? z1 : z0;
}
__host__ __device__ inline double philox_normal(unsigned long long seed, unsigned long long subsequence,
                                                unsigned long long j) {
  const philox4x32_ctr b = philox_block(seed, subsequence, j >> 1);
  double z0, z1;
  philox_boxmuller(b.v[0], b.v[1], b.v[2], b.v[3], &z0, &z1);
  return (j & 1) ? z1 : z0;
}

__host__ __device__ inline unsigned int philox_word(unsigned long long seed, unsigned long long w) {
  return philox_word(seed, philox_host_order, w);
}
__host__ __device__ inline float philox_uniformf(unsigned long long seed, unsigned long long w) {
  return philox_uniformf(seed, philox_host_order, w);
}
__host__ __device__ inline double philox_uniform(unsigned long long seed, unsigned long long i) {
  return philox_uniform(seed, philox_host_order, i);
}
__host__ __device__ inline int philox_int(unsigned long long seed, unsigned long long i, int low, int high) {
  return philox_int(seed, philox_host_order, i, low, high);
}
__host__ __device__ inline float philox_normalf(unsigned long long seed, unsigned long long j) {
  return philox_normalf(seed, philox_host_order, j);
}
__host__ __device__ inline double philox_normal(unsigned long long seed, unsigned long long j) {
  return philox_normal(seed, philox_host_order, j);
}

/// Fills. Device buffers: dbuff_*; host buffers: hbuff_*.
int dbuff_philox_u32(unsigned int* dbuff, long long N, philox_stream* stream);
int dbuff_philox_uniformf(float* dbuff, long long N, philox_stream* stream);
int dbuff_philox_uniform(double* dbuff, long long N, philox_stream* stream);
int dbuff_philox_normalf(float* dbuff, long long N, float mean, float stddev, philox_stream* stream);
int dbuff_philox_normal(double* dbuff, long long N, double mean, double stddev, philox_stream* stream);
int dbuff_philox_int(int* dbuff, long long N, int low, int high, philox_stream* stream);

int hbuff_philox_u32(unsigned int* buffer, long long N, philox_stream* stream);
int hbuff_philox_uniformf(float* buffer, long long N, philox_stream* stream);
int hbuff_philox_uniform(double* buffer, long long N, philox_stream* stream);
int hbuff_philox_normalf(float* buffer, long long N, float mean, float stddev, philox_stream* stream);
int hbuff_philox_normal(double* buffer, long long N, double mean, double stddev, philox_stream* stream);
int hbuff_philox_int(int* buffer, long long N, int low, int high, philox_stream* stream);

/// Host fills run on a persistent pool: the calling thread and up to
/// workers - 1 pool threads take fixed chunks of the buffer, so the values
/// never depend on the worker count. Default: the pool's size
/// (kelcuda::get_pool_threads); n <= 0 restores it. Fills of one chunk or
/// less run on the calling thread.
void hbuff_philox_set_workers(int n);
int hbuff_philox_workers();
/// The AVX2 path is used where the processor has it (the scalar path gives
/// the same values); false selects the scalar path. Returns whether the
/// vector path is now in use. This caps the host fills alone;
/// set_host_simd (kelcu_cpu.hpp) caps them with every other vectorised
/// host path.
bool hbuff_philox_use_simd(bool enable);

/// Quality self-test: the chi-square of adjacent pairs of uniform floats on
/// a 64 x 64 grid (lag 1 and lag 2), for dbuff_randf and for
/// dbuff_philox_uniformf side by side.
void test_philox_pairs();

namespace philox_detail {

// The slots of a fill: element e of a fill is slot first + e modulo the
// slots of a stream (2^64 / words_per_slot); each Philox block gives E
// consecutive slots. Blocks are counted from block0 without wrapping
// (block0 + nblocks stays below 2^63); the counter takes them modulo 2^62.
struct fill_plan {
  unsigned long long first;        // slot of element 0
  unsigned long long end_offset;   // the stream's offset after the fill
  unsigned long long block0;       // first block, below 2^62
  long long nblocks;               // blocks touched
  int lead;                        // slots of block0 before element 0
  unsigned long long subsequence;  // of the stream
};
// words_per_slot 1 or 2; pair = 2 for normals (whole Box-Muller pairs).
inline fill_plan plan_fill(unsigned long long offset, long long N, int slots_per_block, int words_per_slot, int pair,
                           unsigned long long subsequence = philox_host_order) {
  const unsigned long long W = static_cast<unsigned long long>(words_per_slot);
  const unsigned long long P = static_cast<unsigned long long>(pair);
  const unsigned long long E = static_cast<unsigned long long>(slots_per_block);
  const unsigned long long slot_mask = ~0ull >> (W - 1);
  unsigned long long first = offset / W + (offset % W != 0 ? 1 : 0);
  first = (first + (P - first % P) % P) & slot_mask;
  const unsigned long long n = N > 0 ? static_cast<unsigned long long>(N) : 0;
  fill_plan p;
  p.first = first;
  p.end_offset = ((first + n + (P - n % P) % P) & slot_mask) * W;
  p.block0 = first / E;
  p.lead = static_cast<int>(first % E);
  p.nblocks = N > 0 ? static_cast<long long>((static_cast<unsigned long long>(p.lead) + n - 1) / E + 1) : 0;
  p.subsequence = subsequence;
  return p;
}
// Element of slot m of block v (counted from block0), or a value >= N
// outside the fill.
template <int E>
__host__ __device__ inline unsigned long long plan_element(const fill_plan& p, unsigned long long v, int m) {
  return (v - p.block0) * E + static_cast<unsigned long long>(m) - static_cast<unsigned long long>(p.lead);
}

// Runs fn(ctx, c) for c = 0 .. nchunks - 1 on the host fills' pool (the
// calling thread and the pool threads): lets a benchmark measure a memset
// on the same threads.
void host_pool_run(long long nchunks, void (*fn)(void* ctx, long long chunk), void* ctx);

// One launch for nblocks Philox blocks: 256 threads per block, at most 1024
// blocks (grid-stride beyond), at least one.
inline kelcu_geometry philox_geometry(long long nblocks) {
  long long g = (nblocks + 255) / 256;
  if (g > 1024) g = 1024;
  if (g < 1) g = 1;
  return {static_cast<int>(g), 256};
}

}  // namespace philox_detail

/// The fill kernels, launched by the dbuff_ fills with philox_geometry (on
/// the host backend the fills take the host path instead); any geometry and
/// any alignment of out give the same values.
__global__ void dbuff_philox_u32_kf(unsigned int* out, long long N, philox_detail::fill_plan p,
                                    unsigned long long seed);
__global__ void dbuff_philox_uniformf_kf(float* out, long long N, philox_detail::fill_plan p, unsigned long long seed);
__global__ void dbuff_philox_normalf_kf(float* out, long long N, float mean, float stddev, philox_detail::fill_plan p,
                                        unsigned long long seed);
__global__ void dbuff_philox_uniform_kf(double* out, long long N, philox_detail::fill_plan p, unsigned long long seed);
__global__ void dbuff_philox_normal_kf(double* out, long long N, double mean, double stddev, philox_detail::fill_plan p,
                                       unsigned long long seed);
__global__ void dbuff_philox_int_kf(int* out, long long N, int low, int high, philox_detail::fill_plan p,
                                    unsigned long long seed);

}  // namespace random
}  // namespace kelcuda
