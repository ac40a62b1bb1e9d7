/// @file kelcufhash.hpp
/// Stateless float hashes of one, three or four coordinates into [0, 1).
/// Each operation is rounded to float on its own; the coarse rounding of the
/// large products is part of the hash, so device code uses round-to-nearest
/// intrinsics that the compiler cannot fuse, and host and device agree.
#pragma once

#include <cmath>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {
namespace random {
namespace fhash {

namespace detail {
__host__ __device__ inline float mul(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}
__host__ __device__ inline float add(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}
/// The chaining step 1000 h h + v between coordinates.
__host__ __device__ inline float chain(float h, float v) { return add(mul(mul(1000.0f, h), h), v); }
}  // namespace detail

__host__ __device__ inline float fhash1d_su(float x) {
  using detail::add;
  using detail::mul;
  float a = ::fmodf(::fabsf(x), 10000.0f);
  float b = ::fmodf(add(mul(add(3678.453f, a), a), 7890.453f), 10000.0f);
  float c = ::fmodf(mul(add(8927.214f, b), b), 10000.0f);
  float d = ::fmodf(mul(add(3656.234f, c), c), 10000.0f);
  return d / 10000.0f;
}

__host__ __device__ inline float fhash3d_su(float x, float y, float z) {
  float h = fhash1d_su(z);
  h = fhash1d_su(detail::chain(h, y));
  return fhash1d_su(detail::chain(h, x));
}

__host__ __device__ inline float fhash4d_su(float x, float y, float z, float w) {
  float h = fhash1d_su(w);
  h = fhash1d_su(detail::chain(h, z));
  h = fhash1d_su(detail::chain(h, y));
  return fhash1d_su(detail::chain(h, x));
}

}  // namespace fhash
}  // namespace random
}  // namespace kelcuda
