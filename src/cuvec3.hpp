#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 3 components of double: x, y, z.
/// The norms take a double-precision square root of the double sum.
using cuvec3 = cuvec3_t<double>;
static_assert(sizeof(cuvec3) == 3 * sizeof(double) && std::is_standard_layout<cuvec3>::value,
              "cuvec3 is 3 contiguous components");
static_assert(std::is_trivially_copyable<cuvec3>::value && std::is_trivially_destructible<cuvec3>::value,
              "cuvec3 fits __constant__ and __shared__ memory and copies as bytes");

__host__ __device__ inline double cuvec3_dot(const cuvec3& a, const cuvec3& b) { return detail::vdot(a, b); }
__host__ __device__ inline cuvec3 cuvec3_cross(const cuvec3& a, const cuvec3& b) { return detail::vcross(a, b); }
__host__ __device__ inline double cuvec3_norm(const cuvec3& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec3 cuvec3_normalize(const cuvec3& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec3 cuvec3_proj(const cuvec3& a, const cuvec3& b) { return detail::vproj(a, b); }

void test_cudavect_logic1();  // nothing to show

/// 3 x 3 double matrix, column-major dat: element (i, j) is dat[i + 3 j].
using cumat3 = cumat_t<double, 3>;
static_assert(sizeof(cumat3) == 9 * sizeof(double) && std::is_trivially_copyable<cumat3>::value,
              "cumat3 is 9 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat3>::value, "cumat3 fits __constant__ and __shared__ memory");

/// The antisymmetric matrix of v (H w = w x v) and back.
__host__ __device__ inline cumat3 hodge_dual(const cuvec3& v) { return detail::hodge(v); }
__host__ __device__ inline cuvec3 hodge_dual(const cumat3& m) { return detail::hodge(m); }
__host__ __device__ inline cumat3 cumat3_eye() { return detail::eye3<double>(); }
__host__ __device__ inline cumat3 cumat3_zeros() { return cumat3(); }
/// I + s H + (1 - c) H H about the normalised axis, with the double sine and
/// cosine: R v turns a column vector by -theta (v R by +theta). A zero axis
/// gives the identity.
__host__ __device__ inline cumat3 rotmat_from_axisangle(const cuvec3& axis, const double& theta) {
  return detail::axisangle(axis, theta);
}

}  // namespace kelcuda
