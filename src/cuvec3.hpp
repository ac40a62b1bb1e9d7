#pragma once

#include "kelcu_vecimpl.hpp"

namespace kelcuda {

// 3 components of double: x, y, z.
// The norms take a double-precision square root of the double sum.
using cuvec3 = cuvec3_t<double>;
static_assert(sizeof(cuvec3) == 3 * sizeof(double) && std::is_standard_layout<cuvec3>::value,
              "cuvec3 is 3 contiguous components");

__host__ __device__ inline double cuvec3_dot(const cuvec3& a, const cuvec3& b) { return detail::vdot(a, b); }
__host__ __device__ inline cuvec3 cuvec3_cross(const cuvec3& a, const cuvec3& b) { return detail::vcross(a, b); }
__host__ __device__ inline double cuvec3_norm(const cuvec3& a) { return detail::vnorm(a); }
// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec3 cuvec3_normalize(const cuvec3& a) { return detail::vnormalize(a); }
// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec3 cuvec3_proj(const cuvec3& a, const cuvec3& b) { return detail::vproj(a, b); }

void test_cudavect_logic1();  // nothing to show

}  // namespace kelcuda
