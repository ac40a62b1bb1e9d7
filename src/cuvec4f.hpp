#pragma once

#include "detail/kelcu_matimpl.hpp"

namespace kelcuda {

/// 4 components of float: x, y, z, w.
using cuvec4f = cuvec4_t<float>;
static_assert(sizeof(cuvec4f) == 4 * sizeof(float) && std::is_standard_layout<cuvec4f>::value,
              "cuvec4f is 4 contiguous components");
static_assert(std::is_trivially_copyable<cuvec4f>::value && std::is_trivially_destructible<cuvec4f>::value,
              "cuvec4f fits __constant__ and __shared__ memory and copies as bytes");

/// The size-4 functions take modifiable references; they change nothing.
__host__ __device__ inline float cuvec4f_dot(cuvec4f& a, cuvec4f& b) { return detail::vdot(a, b); }
__host__ __device__ inline float cuvec4f_norm(cuvec4f& a) { return detail::vnorm(a); }
/// The zero vector when the norm is 0 or NaN.
__host__ __device__ inline cuvec4f cuvec4f_normalize(cuvec4f& a) { return detail::vnormalize(a); }
/// The component of a along b; zero when b normalises to zero.
__host__ __device__ inline cuvec4f cuvec4f_proj(cuvec4f& a, cuvec4f& b) { return detail::vproj(a, b); }

/// 4 x 4 float matrix, column-major dat: element (i, j) is dat[i + 4 j].
using cumat4f = cumat_t<float, 4>;
static_assert(sizeof(cumat4f) == 16 * sizeof(float) && std::is_trivially_copyable<cumat4f>::value,
              "cumat4f is 16 elements and nothing else");
static_assert(std::is_trivially_destructible<cumat4f>::value, "cumat4f fits __constant__ and __shared__ memory");

}  // namespace kelcuda
