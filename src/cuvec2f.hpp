#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 2 components of float: x, y.
using cuvec2f = cuvec2_t<float>;
static_assert(sizeof(cuvec2f) == 2 * sizeof(float) && std::is_standard_layout<cuvec2f>::value,
              "cuvec2f is 2 contiguous components");
static_assert(std::is_trivially_copyable<cuvec2f>::value && std::is_trivially_destructible<cuvec2f>::value,
              "cuvec2f fits __constant__ and __shared__ memory and copies as bytes");

__host__ __device__ inline float cuvec2f_dot(const cuvec2f& a, const cuvec2f& b) { return detail::vdot(a, b); }
/// a.x b.y - a.y b.x: the z component of the 3-D product.
__host__ __device__ inline float cuvec2f_cross(const cuvec2f& a, const cuvec2f& b) { return detail::vcross(a, b); }
__host__ __device__ inline float cuvec2f_norm(const cuvec2f& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec2f cuvec2f_normalize(const cuvec2f& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec2f cuvec2f_proj(const cuvec2f& a, const cuvec2f& b) { return detail::vproj(a, b); }

void test_cuvec2f_1();  // nothing to show

/// 2 x 2 float matrix, column-major dat: element (i, j) is dat[i + 2 j].
using cumat2f = cumat_t<float, 2>;
static_assert(sizeof(cumat2f) == 4 * sizeof(float) && std::is_trivially_copyable<cumat2f>::value,
              "cumat2f is 4 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat2f>::value, "cumat2f fits __constant__ and __shared__ memory");

/// [[c, -s], [s, c]] with the float sine and cosine.
__host__ __device__ inline cumat2f cumat2f_rot_from_angle(const float& theta) { return detail::rot2(theta); }

}  // namespace kelcuda
