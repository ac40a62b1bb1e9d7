#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 3 components of float: x, y, z.
using cuvec3f = cuvec3_t<float>;
static_assert(sizeof(cuvec3f) == 3 * sizeof(float) && std::is_standard_layout<cuvec3f>::value,
              "cuvec3f is 3 contiguous components");
static_assert(std::is_trivially_copyable<cuvec3f>::value && std::is_trivially_destructible<cuvec3f>::value,
              "cuvec3f fits __constant__ and __shared__ memory and copies as bytes");

__host__ __device__ inline float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return detail::vdot(a, b); }
__host__ __device__ inline cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) { return detail::vcross(a, b); }
__host__ __device__ inline float cuvec3f_norm(const cuvec3f& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec3f cuvec3f_normalize(const cuvec3f& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) { return detail::vproj(a, b); }

void test_cudavectf_logic1();  // nothing to show

/// 3 x 3 float matrix, column-major dat: element (i, j) is dat[i + 3 j].
using cumat3f = cumat_t<float, 3>;
static_assert(sizeof(cumat3f) == 9 * sizeof(float) && std::is_trivially_copyable<cumat3f>::value,
              "cumat3f is 9 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat3f>::value, "cumat3f fits __constant__ and __shared__ memory");

/// The antisymmetric matrix of v (H w = w x v) and back.
__host__ __device__ inline cumat3f hodge_dual(const cuvec3f& v) { return detail::hodge(v); }
__host__ __device__ inline cuvec3f hodge_dual(const cumat3f& m) { return detail::hodge(m); }
__host__ __device__ inline cumat3f cumat3f_eye() { return detail::eye3<float>(); }
__host__ __device__ inline cumat3f cumat3f_zeros() { return cumat3f(); }
/// As the double form, in float.
__host__ __device__ inline cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& theta) {
  return detail::axisangle(axis, theta);
}

}  // namespace kelcuda
