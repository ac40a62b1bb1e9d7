/// @file kelcurandom1.hpp
/// Draws from an xs64ss_state: raw 32-bit words, bounded integers, uniform
/// and standard-normal floats and doubles. On the host a null state pointer
/// selects global_randstate; device code must pass a valid state.
#pragma once

#include <cmath>

#include "kelxoroshiro.hpp"

namespace kelcuda {
namespace random {

using xoroshiro::xs128pp_state;
using xoroshiro::xs64ss_next;
using xoroshiro::xs64ss_state;

/// Host memory only, zero until rand_seed. Unprotected: null-pointer draws
/// belong to one host thread at a time.
extern xs64ss_state global_randstate;

void rand_seed(unsigned int seed);

__host__ __device__ inline xs64ss_state* rand_state_or_global(xs64ss_state* state) {
#ifdef __CUDA_ARCH__
  return state;
#else
  return state ? state : &global_randstate;
#endif
}

/// Adds increment to the first word (wrapping), then steps once: a copy of a
/// parent state made unique per thread.
__host__ __device__ inline void rand_state_increment(int increment, xs64ss_state* state) {
  state = rand_state_or_global(state);
  state->s[0] += static_cast<unsigned int>(increment);
  xs64ss_next(state);
}

__host__ __device__ inline void rand_next(xs64ss_state* state) { xs64ss_next(rand_state_or_global(state)); }

__host__ __device__ inline unsigned int randui32(xs64ss_state* state) {
  return xs64ss_next(rand_state_or_global(state));
}

/// low + (bits 1..16 of one output) rem (high - low): in [low, high) for
/// high > low, only 65536 distinct offsets. high == low returns low (the
/// remainder by a zero span is undefined). The span and the sum wrap in 32
/// bits, formed unsigned so that the wrap is defined.
__host__ __device__ inline int randint(int low, int high, xs64ss_state* state) {
  unsigned int u = xs64ss_next(rand_state_or_global(state));
  int span = static_cast<int>(static_cast<unsigned int>(high) - static_cast<unsigned int>(low));
  if (span == 0) return low;
  int r = static_cast<int>((u >> 1) & 0xFFFFu);
  return static_cast<int>(static_cast<unsigned int>(low) + static_cast<unsigned int>(r % span));
}

/// Uniform in [0, 1]: outputs from 2^32 - 128 up round to exactly 1.
__host__ __device__ inline float randf(xs64ss_state* state) {
  return static_cast<float>(xs64ss_next(rand_state_or_global(state))) * 0x1p-32f;
}

/// Uniform in [0, 1 - 2^-32]: never 1.
__host__ __device__ inline double rand(xs64ss_state* state) {
  return static_cast<double>(xs64ss_next(rand_state_or_global(state))) * 0x1p-32;
}

/// Standard normal by Box-Muller, cosine branch: two steps, nothing cached.
__host__ __device__ inline float randnf(xs64ss_state* state) {
  state = rand_state_or_global(state);
  float u1 = randf(state);
  float u2 = randf(state);
  return ::sqrtf(-2.0f * ::logf(u1)) * ::cosf(6.2831855f * u2);
}

/// As randnf in double precision, with 2 pi = 2 * kelcuda::pi.
__host__ __device__ inline double randn(xs64ss_state* state) {
  state = rand_state_or_global(state);
  double u1 = rand(state);
  double u2 = rand(state);
  return ::sqrt(-2.0 * ::log(u1)) * ::cos(6.283185307179587 * u2);
}

/// The draws as function objects, for the device and host buffer fills (and
/// for callers' own generic code): each inlines into the loop that calls it.
struct randf_draw {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randf(s); }
};
struct rand_draw {
  __host__ __device__ double operator()(xs64ss_state* s) const { return rand(s); }
};
struct randnf_draw {
  __host__ __device__ float operator()(xs64ss_state* s) const { return randnf(s); }
};
struct randn_draw {
  __host__ __device__ double operator()(xs64ss_state* s) const { return randn(s); }
};
struct randint_draw {
  __host__ __device__ int operator()(int low, int high, xs64ss_state* s) const { return randint(low, high, s); }
};

}  // namespace random
}  // namespace kelcuda
