// CUDA's built-in vectors and complex types for the conversion tests. The
// CUDA build uses the toolkit's own; the host build, whose emulation need
// not define them, records of the same members and order.
#pragma once

#ifndef KELCUDA_HOSTEMU
#include <cuComplex.h>
#endif

#include "kelcu_cudafunctions.hpp"

namespace kelcu_test {

template <class T, int N>
struct cuda_vec;

#ifdef KELCUDA_HOSTEMU
template <class T>
struct rec2 {
  T x, y;
};
template <class T>
struct rec3 {
  T x, y, z;
};
template <class T>
struct rec4 {
  T x, y, z, w;
};
template <class T>
struct cuda_vec<T, 2> {
  using type = rec2<T>;
};
template <class T>
struct cuda_vec<T, 3> {
  using type = rec3<T>;
};
template <class T>
struct cuda_vec<T, 4> {
  using type = rec4<T>;
};
using complex64_t = rec2<float>;    // cuComplex is a float2
using complex128_t = rec2<double>;  // cuDoubleComplex a double2
#else
#define KELCU_CUDA_VEC(T, N, C) \
  template <>                   \
  struct cuda_vec<T, N> {       \
    using type = C;             \
  };
KELCU_CUDA_VEC(float, 2, float2)
KELCU_CUDA_VEC(float, 3, float3)
KELCU_CUDA_VEC(float, 4, float4)
KELCU_CUDA_VEC(double, 2, double2)
KELCU_CUDA_VEC(double, 3, double3)
#if CUDART_VERSION >= 13000  // the plain double4 is deprecated there
KELCU_CUDA_VEC(double, 4, double4_16a)
#else
KELCU_CUDA_VEC(double, 4, double4)
#endif
KELCU_CUDA_VEC(int, 2, int2)
KELCU_CUDA_VEC(int, 3, int3)
KELCU_CUDA_VEC(int, 4, int4)
#undef KELCU_CUDA_VEC
using complex64_t = cuComplex;
using complex128_t = cuDoubleComplex;
#endif

template <class T, int N>
using cuda_vec_t = typename cuda_vec<T, N>::type;

}  // namespace kelcu_test
