#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 4 components of double: x, y, z, w.
/// The norms take a double-precision square root of the double sum.
using cuvec4 = cuvec4_t<double>;
static_assert(sizeof(cuvec4) == 4 * sizeof(double) && std::is_standard_layout<cuvec4>::value,
              "cuvec4 is 4 contiguous components");
static_assert(std::is_trivially_copyable<cuvec4>::value && std::is_trivially_destructible<cuvec4>::value,
              "cuvec4 fits __constant__ and __shared__ memory and copies as bytes");

/// The size-4 functions take modifiable references; they change nothing.
__host__ __device__ inline double cuvec4_dot(cuvec4& a, cuvec4& b) { return detail::vdot(a, b); }
__host__ __device__ inline double cuvec4_norm(cuvec4& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec4 cuvec4_normalize(cuvec4& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec4 cuvec4_proj(cuvec4& a, cuvec4& b) { return detail::vproj(a, b); }

/// 4 x 4 double matrix, column-major dat: element (i, j) is dat[i + 4 j].
using cumat4 = cumat_t<double, 4>;
static_assert(sizeof(cumat4) == 16 * sizeof(double) && std::is_trivially_copyable<cumat4>::value,
              "cumat4 is 16 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat4>::value, "cumat4 fits __constant__ and __shared__ memory");

}  // namespace kelcuda
