#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 2 components of double: x, y.
/// The norms take a double-precision square root of the double sum.
using cuvec2 = cuvec2_t<double>;
static_assert(sizeof(cuvec2) == 2 * sizeof(double) && std::is_standard_layout<cuvec2>::value,
              "cuvec2 is 2 contiguous components");
static_assert(std::is_trivially_copyable<cuvec2>::value && std::is_trivially_destructible<cuvec2>::value,
              "cuvec2 fits __constant__ and __shared__ memory and copies as bytes");

__host__ __device__ inline double cuvec2_dot(const cuvec2& a, const cuvec2& b) { return detail::vdot(a, b); }
/// a.x b.y - a.y b.x: the z component of the 3-D product.
__host__ __device__ inline double cuvec2_cross(const cuvec2& a, const cuvec2& b) { return detail::vcross(a, b); }
__host__ __device__ inline double cuvec2_norm(const cuvec2& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec2 cuvec2_normalize(const cuvec2& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec2 cuvec2_proj(const cuvec2& a, const cuvec2& b) { return detail::vproj(a, b); }

void test_cuvec2_1();  // nothing to show

/// 2 x 2 double matrix, column-major dat: element (i, j) is dat[i + 2 j].
using cumat2 = cumat_t<double, 2>;
static_assert(sizeof(cumat2) == 4 * sizeof(double) && std::is_trivially_copyable<cumat2>::value,
              "cumat2 is 4 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat2>::value, "cumat2 fits __constant__ and __shared__ memory");

/// [[c, -s], [s, c]] with the double sine and cosine: turns a column vector
/// by +theta, from +x toward +y.
__host__ __device__ inline cumat2 cumat2_rot_from_angle(const double& theta) { return detail::rot2(theta); }

}  // namespace kelcuda
