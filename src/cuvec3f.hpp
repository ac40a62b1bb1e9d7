#pragma once

#include "kelcu_vecimpl.hpp"

namespace kelcuda {

// 3 components of float: x, y, z.
using cuvec3f = cuvec3_t<float>;
static_assert(sizeof(cuvec3f) == 3 * sizeof(float) && std::is_standard_layout<cuvec3f>::value,
              "cuvec3f is 3 contiguous components");

__host__ __device__ inline float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return detail::vdot(a, b); }
__host__ __device__ inline cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) { return detail::vcross(a, b); }
__host__ __device__ inline float cuvec3f_norm(const cuvec3f& a) { return detail::vnorm(a); }
// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec3f cuvec3f_normalize(const cuvec3f& a) { return detail::vnormalize(a); }
// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) { return detail::vproj(a, b); }

void test_cudavectf_logic1();  // nothing to show

}  // namespace kelcuda
