/// @file kelcurandlcg.hpp
/// The dpr32 and dpr64 linear congruential generators. The caller's seed is
/// the whole state; every step and draw runs on host and device alike.
#pragma once

#include <cmath>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {
namespace random {
namespace lcg {

constexpr int dpr32_mult = 25137;
constexpr int dpr32_mod = 536870912;  // 2^29
constexpr long random_dpr64_mult = 1201633;
constexpr long random_dpr64_mod = 4294967295L;  // 2^32 - 1

/// seed = (25137 seed + 1) mod 2^29. The product wraps in 32 bits, which
/// 2^29 dividing 2^32 makes harmless; it is formed unsigned so the wrap is
/// defined. A null pointer does nothing.
__host__ __device__ inline void dpr32_nextseed(int* seed) {
  if (seed == nullptr) return;
  int x = static_cast<int>(static_cast<unsigned int>(*seed) * static_cast<unsigned int>(dpr32_mult) + 1u);
  int r = x % dpr32_mod;
  if (r < 0) r += dpr32_mod;
  *seed = r;
}

/// seed = (1201633 seed + 1) mod (2^32 - 1), with a 64-bit wrapping product.
__host__ __device__ inline void dpr64_nextseed(long* seed) {
  if (seed == nullptr) return;
  long x = static_cast<long>(static_cast<unsigned long>(*seed) * static_cast<unsigned long>(random_dpr64_mult) + 1ul);
  long r = x % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

namespace detail {
/// Steps a copy of *seed (or of start when seed is null), stores it back
/// unless seed is null, and returns it.
template <typename S, typename Step>
__host__ __device__ inline S stepped(S* seed, S start, Step step) {
  S s = seed ? *seed : start;
  step(&s);
  if (seed) *seed = s;
  return s;
}
}  // namespace detail

/// Uniform in [0, 1]: the stepped seed rounded to float, times 2^-29. A null
/// pointer draws from the fixed seed 1 and writes nothing.
__host__ __device__ inline float dpr32_randf(int* seed) {
  return static_cast<float>(detail::stepped(seed, 1, dpr32_nextseed)) * 0x1p-29f;
}

/// Uniform in [0, 1]: the stepped seed over 4294967294 (the modulus minus
/// one, so the largest seed gives exactly 1). Null: from the fixed seed 0.
__host__ __device__ inline double dpr64_randd(long* seed) {
  return static_cast<double>(detail::stepped(seed, 0L, dpr64_nextseed)) / 4294967294.0;
}

/// Uniform in [0, 1]: the stepped seed rounded to float, times 2^-32.
__host__ __device__ inline float dpr64_randf(long* seed) {
  return static_cast<float>(detail::stepped(seed, 0L, dpr64_nextseed)) * 0x1p-32f;
}

/// Standard normal by Box-Muller (cosine branch); two steps per draw, nothing
/// carried between calls. Null: from the fixed seed 1.
__host__ __device__ inline float dpr32_randnf(int* seed) {
  int s = seed ? *seed : 1;
  float u1 = dpr32_randf(&s);
  float u2 = dpr32_randf(&s);
  float r = -2.0f * ::logf(u1);
  float v = ::sqrtf(r) * ::cosf(6.2831855f * u2);
  if (seed) *seed = s;
  return v;
}

/// Entries of the self-test runner; they have nothing to show.
void test_dprg32();
void test_dprg64();

}  // namespace lcg
}  // namespace random
}  // namespace kelcuda
