/// @file kelcusplitmix.hpp
/// SplitMix steps, used to seed the xoroshiro generators. All arithmetic is
/// unsigned and wraps.
#pragma once

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {
namespace random {
namespace xoroshiro {

/// Advances the counter, then mixes the new counter value.
__host__ __device__ inline unsigned int splitmix32_next(unsigned int* x) {
  unsigned int z = (*x += 0x9E3779B9u);
  z = (z ^ (z >> 16)) * 0x21F0AAADu;
  z = (z ^ (z >> 15)) * 0x735A2D97u;
  return z ^ (z >> 15);
}

/// Advances the 64-bit counter without producing output.
__host__ __device__ inline void splitmix64_next(unsigned long* x) { *x += 0x9E3779B97F4A7C15ul; }

/// The SplitMix64 generator.
__host__ __device__ inline unsigned long splitmix64_nextint(unsigned long* x) {
  unsigned long z = (*x += 0x9E3779B97F4A7C15ul);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ul;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBul;
  return z ^ (z >> 31);
}

}  // namespace xoroshiro
}  // namespace random
}  // namespace kelcuda
