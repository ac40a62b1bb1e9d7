/// @file kelxoroshiro.hpp
/// The xoroshiro64** generator on xs64ss_state (the state type of every draw
/// and fill of the library) and xoroshiro128+ with its jump on xs128pp_state.
/// The all-zero state is a fixed point of both: seed before drawing.
#pragma once

#include <type_traits>

#include "kelcusplitmix.hpp"

namespace kelcuda {
namespace random {
namespace xoroshiro {

/// Two 32-bit words, copied bytewise between host and device memory.
struct xs64ss_state {
  unsigned int s[2];

  __host__ __device__ xs64ss_state() : s{0u, 0u} {}
  /// The second and third SplitMix32 outputs from seed.
  __host__ __device__ explicit xs64ss_state(unsigned int seed) {
    unsigned int x = seed;
    splitmix32_next(&x);
    s[0] = splitmix32_next(&x);
    s[1] = splitmix32_next(&x);
  }
  __host__ __device__ xs64ss_state(unsigned int a, unsigned int b) : s{a, b} {}
};

/// Two 64-bit words.
struct xs128pp_state {
  unsigned long s[2];

  __host__ __device__ xs128pp_state() : s{0ul, 0ul} {}
  /// Skips the first SplitMix64 position and takes the second and third.
  __host__ __device__ explicit xs128pp_state(unsigned long seed) {
    unsigned long x = seed;
    splitmix64_next(&x);
    s[0] = splitmix64_nextint(&x);
    s[1] = splitmix64_nextint(&x);
  }
  __host__ __device__ xs128pp_state(unsigned long a, unsigned long b) : s{a, b} {}
};

static_assert(sizeof(xs64ss_state) == 8 && std::is_trivially_copyable<xs64ss_state>::value &&
                  std::is_standard_layout<xs64ss_state>::value,
              "xs64ss_state is copied bytewise as two 32-bit words");
static_assert(sizeof(xs128pp_state) == 16 && std::is_trivially_copyable<xs128pp_state>::value &&
                  std::is_standard_layout<xs128pp_state>::value,
              "xs128pp_state is copied bytewise as two 64-bit words");

/// Host-only global states, zero until seeded; nothing in the library reads
/// them.
extern xs64ss_state xs64ss_globalstate;
extern xs128pp_state xs128pp_globalstate;

__host__ __device__ inline unsigned int xs64ss_rotl(unsigned int x, int k) { return (x << k) | (x >> (32 - k)); }

__host__ __device__ inline unsigned int xs64ss_next(xs64ss_state* state) {
  unsigned int s0 = state->s[0];
  unsigned int s1 = state->s[1];
  unsigned int result = xs64ss_rotl(s0 * 0x9E3779BBu, 5) * 5u;
  s1 ^= s0;
  state->s[0] = xs64ss_rotl(s0, 26) ^ s1 ^ (s1 << 9);
  state->s[1] = xs64ss_rotl(s1, 13);
  return result;
}

/// k in 0..63; k = 0 returns x (the right shift by 64 is avoided).
__host__ __device__ inline unsigned long xs128pp_rotl(unsigned long x, int k) {
  return k == 0 ? x : (x << k) | (x >> (64 - k));
}

/// xoroshiro128+ with the plain sum output.
__host__ __device__ inline unsigned long xs128pp_next(xs128pp_state* state) {
  unsigned long s0 = state->s[0];
  unsigned long s1 = state->s[1];
  unsigned long result = s0 + s1;
  s1 ^= s0;
  state->s[0] = xs128pp_rotl(s0, 24) ^ s1 ^ (s1 << 16);
  state->s[1] = xs128pp_rotl(s1, 37);
  return result;
}

/// Advances by 2^64 steps: repeated jumps give non-overlapping subsequences.
__host__ __device__ inline void xs128pp_jump(xs128pp_state* state) {
  const unsigned long jump[2] = {0xDF900294D8F554A5ul, 0x170865DF4B3201FCul};
  unsigned long acc0 = 0, acc1 = 0;
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 64; ++b) {
      if (jump[w] & (1ul << b)) {
        acc0 ^= state->s[0];
        acc1 ^= state->s[1];
      }
      xs128pp_next(state);
    }
  state->s[0] = acc0;
  state->s[1] = acc1;
}

void xs64ss_seed(unsigned int seed);
void xs128pp_seed(unsigned long seed);

}  // namespace xoroshiro
}  // namespace random
}  // namespace kelcuda
