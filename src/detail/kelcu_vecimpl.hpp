/// @file kelcu_vecimpl.hpp
/// The one implementation behind the nine vector types: a record template per
/// size (cuvec2_t, cuvec3_t, cuvec4_t over double, float or int) and generic
/// component-wise steps that build their result directly in the returned
/// record. Users include cuvec2.hpp, cuvec3f.hpp, ... and use the named types.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "../kelcu_cudafunctions.hpp"

namespace kelcuda {
namespace detail {

template <int I, class V>
__host__ __device__ inline auto& vget(V& v) {
  if constexpr (I == 0)
    return v.x;
  else if constexpr (I == 1)
    return v.y;
  else if constexpr (I == 2)
    return v.z;
  else
    return v.w;
}

/// The member layout of CUDA's built-in vectors (float2, double3, int4, ...)
/// and of cuComplex/cuDoubleComplex (float2/double2): exactly the members x,
/// y (z (w)). Conversions are templated on it, so they take CUDA's types in
/// the CUDA build and the emulation's (or any such record) in the host build.
template <class C, class = void>
struct has_x : std::false_type {};
template <class C>
struct has_x<C, std::void_t<decltype(std::declval<C&>().x)>> : std::true_type {};
template <class C, class = void>
struct has_y : std::false_type {};
template <class C>
struct has_y<C, std::void_t<decltype(std::declval<C&>().y)>> : std::true_type {};
template <class C, class = void>
struct has_z : std::false_type {};
template <class C>
struct has_z<C, std::void_t<decltype(std::declval<C&>().z)>> : std::true_type {};
template <class C, class = void>
struct has_w : std::false_type {};
template <class C>
struct has_w<C, std::void_t<decltype(std::declval<C&>().w)>> : std::true_type {};
template <class C>
constexpr int xyzw_count = !(has_x<C>::value && has_y<C>::value) ? 0
                           : !has_z<C>::value                    ? 2
                           : !has_w<C>::value                    ? 3
                                                                 : 4;
template <class C>
struct is_library_record;  // the library's own vectors and complex numbers: no cross-conversion
/// Enabled for a foreign record with exactly N members x, y, ...
template <class C, int N>
using if_xyzw = std::enable_if_t<xyzw_count<C> == N && !is_library_record<C>::value, int>;

struct op_add {
  template <class T>
  __host__ __device__ T operator()(const T& a, const T& b) const {
    return a + b;
  }
};
struct op_sub {
  template <class T>
  __host__ __device__ T operator()(const T& a, const T& b) const {
    return a - b;
  }
};
struct op_mul {
  template <class T>
  __host__ __device__ T operator()(const T& a, const T& b) const {
    return a * b;
  }
};
struct op_div {
  template <class T>
  __host__ __device__ T operator()(const T& a, const T& b) const {
    return a / b;
  }
};

template <class V>
using vindices = std::make_integer_sequence<int, V::size>;

template <class V, class F, int... I>
__host__ __device__ inline V vzip(const V& a, const V& b, F f, std::integer_sequence<int, I...>) {
  return V(f(vget<I>(a), vget<I>(b))...);
}
template <class V, class F>
__host__ __device__ inline V vzip(const V& a, const V& b, F f) {
  return vzip(a, b, f, vindices<V>());
}

/// Vector op scalar, and scalar op vector.
template <class V, class F, int... I>
__host__ __device__ inline V vscal(const V& a, typename V::value_type s, F f, std::integer_sequence<int, I...>) {
  return V(f(vget<I>(a), s)...);
}
template <class V, class F>
__host__ __device__ inline V vscal(const V& a, typename V::value_type s, F f) {
  return vscal(a, s, f, vindices<V>());
}
template <class V, class F, int... I>
__host__ __device__ inline V vlscal(typename V::value_type s, const V& a, F f, std::integer_sequence<int, I...>) {
  return V(f(s, vget<I>(a))...);
}

/// In place; each component reads its own operands before it is written, so
/// a += a is right.
template <class V, class F, int... I>
__host__ __device__ inline V& vzip_into(V& a, const V& b, F f, std::integer_sequence<int, I...>) {
  ((vget<I>(a) = f(vget<I>(a), vget<I>(b))), ...);
  return a;
}
/// The scalar is taken by value first: v *= v.x scales every component by
/// the old x.
template <class V, class F, int... I>
__host__ __device__ inline V& vscal_into(V& a, typename V::value_type s, F f, std::integer_sequence<int, I...>) {
  ((vget<I>(a) = f(vget<I>(a), s)), ...);
  return a;
}

template <class V, int... I>
__host__ __device__ inline V vneg(const V& a, std::integer_sequence<int, I...>) {
  return V(-vget<I>(a)...);
}

/// x x' + y y' (+ z z' (+ w w')), summed in that order.
template <class V, int... I>
__host__ __device__ inline typename V::value_type vdot(const V& a, const V& b, std::integer_sequence<int, I...>) {
  return (... + (vget<I>(a) * vget<I>(b)));
}
template <class V>
__host__ __device__ inline typename V::value_type vdot(const V& a, const V& b) {
  return vdot(a, b, vindices<V>());
}

__host__ __device__ inline double vroot(double s) { return ::sqrt(s); }  // double norms: a double root
__host__ __device__ inline float vroot(float s) { return ::sqrtf(s); }

template <class V>
__host__ __device__ inline typename V::value_type vnorm(const V& a) {
  return vroot(vdot(a, a));
}

/// Zero for a zero or NaN norm.
template <class V>
__host__ __device__ inline V vnormalize(const V& a) {
  typename V::value_type n = vnorm(a);
  if (n > 0) return vscal(a, n, op_div());
  return V();
}

template <class V>
__host__ __device__ inline V vproj(const V& a, const V& b) {
  V u = vnormalize(b);
  return vscal(u, vdot(a, u), op_mul());
}

}  // namespace detail

// Members shared by every size: component-wise arithmetic and the scalar
// forms, each a call of the generic steps above.
#define KELCU_VEC_COMMON_MEMBERS(V)                                                                      \
  using value_type = T;                                                                                  \
  __host__ __device__ V operator+(const V& b) const { return detail::vzip(*this, b, detail::op_add()); } \
  __host__ __device__ V operator-(const V& b) const { return detail::vzip(*this, b, detail::op_sub()); } \
  __host__ __device__ V operator*(const V& b) const { return detail::vzip(*this, b, detail::op_mul()); } \
  __host__ __device__ V operator/(const V& b) const { return detail::vzip(*this, b, detail::op_div()); } \
  __host__ __device__ V& operator+=(const V& b) {                                                        \
    return detail::vzip_into(*this, b, detail::op_add(), detail::vindices<V>());                         \
  }                                                                                                      \
  __host__ __device__ V& operator-=(const V& b) {                                                        \
    return detail::vzip_into(*this, b, detail::op_sub(), detail::vindices<V>());                         \
  }                                                                                                      \
  __host__ __device__ V& operator*=(const T& s) {                                                        \
    return detail::vscal_into(*this, s, detail::op_mul(), detail::vindices<V>());                        \
  }                                                                                                      \
  __host__ __device__ V& operator/=(const T& s) {                                                        \
    return detail::vscal_into(*this, s, detail::op_div(), detail::vindices<V>());                        \
  }

/// Trivially copyable records with constexpr constructors, so they serve as
/// __constant__, __shared__ and __device__ variables. They have no
/// destructor: the zeroing one they had changed nothing a well-defined
/// program can observe, and it made them unusable there.
///
/// Index rule: 1 is y, 2 is z, 3 is w where the type has them; every other
/// value (0, negative, too large) is x, so no index is out of bounds.
template <class T>
struct cuvec2_t {
  T x, y;
  static constexpr int size = 2;
  __host__ __device__ constexpr cuvec2_t() : x(0), y(0) {}
  __host__ __device__ constexpr cuvec2_t(const T& x_, const T& y_) : x(x_), y(y_) {}
  /// From CUDA's float2, double2, int2 (or any record of members x, y).
  template <class C, detail::if_xyzw<C, 2> = 0>
  __host__ __device__ explicit constexpr cuvec2_t(const C& c) : x(static_cast<T>(c.x)), y(static_cast<T>(c.y)) {}
  /// To CUDA's float2, double2, int2: static_cast<float2>(v).
  template <class C, detail::if_xyzw<C, 2> = 0>
  __host__ __device__ explicit constexpr operator C() const {
    C c{};
    c.x = static_cast<decltype(c.x)>(x);
    c.y = static_cast<decltype(c.y)>(y);
    return c;
  }
  cuvec2_t(const cuvec2_t&) = default;
  cuvec2_t& operator=(const cuvec2_t&) = default;
  __host__ __device__ T& operator[](const int& i) { return i == 1 ? y : x; }
  __host__ __device__ const T& operator[](const int& i) const { return i == 1 ? y : x; }
  KELCU_VEC_COMMON_MEMBERS(cuvec2_t)
};

template <class T>
struct cuvec3_t {
  T x, y, z;
  static constexpr int size = 3;
  __host__ __device__ constexpr cuvec3_t() : x(0), y(0), z(0) {}
  __host__ __device__ constexpr cuvec3_t(const T& x_, const T& y_, const T& z_) : x(x_), y(y_), z(z_) {}
  /// From CUDA's float3, double3, int3 (or any record of members x, y, z).
  template <class C, detail::if_xyzw<C, 3> = 0>
  __host__ __device__ explicit constexpr cuvec3_t(const C& c)
      : x(static_cast<T>(c.x)), y(static_cast<T>(c.y)), z(static_cast<T>(c.z)) {}
  /// To CUDA's float3, double3, int3: static_cast<float3>(v).
  template <class C, detail::if_xyzw<C, 3> = 0>
  __host__ __device__ explicit constexpr operator C() const {
    C c{};
    c.x = static_cast<decltype(c.x)>(x);
    c.y = static_cast<decltype(c.y)>(y);
    c.z = static_cast<decltype(c.z)>(z);
    return c;
  }
  cuvec3_t(const cuvec3_t&) = default;
  cuvec3_t& operator=(const cuvec3_t&) = default;
  __host__ __device__ T& operator[](const int& i) { return i == 1 ? y : (i == 2 ? z : x); }
  __host__ __device__ const T& operator[](const int& i) const { return i == 1 ? y : (i == 2 ? z : x); }
  KELCU_VEC_COMMON_MEMBERS(cuvec3_t)
};

template <class T>
struct cuvec4_t {
  T x, y, z, w;
  static constexpr int size = 4;
  __host__ __device__ constexpr cuvec4_t() : x(0), y(0), z(0), w(0) {}
  __host__ __device__ constexpr cuvec4_t(const T& x_, const T& y_, const T& z_, const T& w_)
      : x(x_), y(y_), z(z_), w(w_) {}
  /// From CUDA's float4, double4, int4 (or any record of members x, y, z, w).
  template <class C, detail::if_xyzw<C, 4> = 0>
  __host__ __device__ explicit constexpr cuvec4_t(const C& c)
      : x(static_cast<T>(c.x)), y(static_cast<T>(c.y)), z(static_cast<T>(c.z)), w(static_cast<T>(c.w)) {}
  /// To CUDA's float4, double4, int4: static_cast<float4>(v).
  template <class C, detail::if_xyzw<C, 4> = 0>
  __host__ __device__ explicit constexpr operator C() const {
    C c{};
    c.x = static_cast<decltype(c.x)>(x);
    c.y = static_cast<decltype(c.y)>(y);
    c.z = static_cast<decltype(c.z)>(z);
    c.w = static_cast<decltype(c.w)>(w);
    return c;
  }
  cuvec4_t(const cuvec4_t&) = default;
  cuvec4_t& operator=(const cuvec4_t&) = default;
  __host__ __device__ T& operator[](const int& i) { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
  __host__ __device__ const T& operator[](const int& i) const { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
  KELCU_VEC_COMMON_MEMBERS(cuvec4_t)
};

#undef KELCU_VEC_COMMON_MEMBERS

namespace detail {
template <class V>
struct is_cuvec : std::false_type {};
template <class T>
struct is_cuvec<cuvec2_t<T>> : std::true_type {};
template <class T>
struct is_cuvec<cuvec3_t<T>> : std::true_type {};
template <class T>
struct is_cuvec<cuvec4_t<T>> : std::true_type {};
template <class V>
using if_cuvec = std::enable_if_t<is_cuvec<V>::value, V>;
template <class C>
struct is_library_record : is_cuvec<C> {};
}  // namespace detail

/// The scalar forms deduce the vector type from the vector alone, so an int
/// literal scales a double vector as it would a double.
template <class V>
__host__ __device__ inline detail::if_cuvec<V> operator*(const V& a, const typename V::value_type& s) {
  return detail::vscal(a, s, detail::op_mul());
}
template <class V>
__host__ __device__ inline detail::if_cuvec<V> operator*(const typename V::value_type& s, const V& a) {
  return detail::vlscal(s, a, detail::op_mul(), detail::vindices<V>());
}
template <class V>
__host__ __device__ inline detail::if_cuvec<V> operator/(const V& a, const typename V::value_type& s) {
  return detail::vscal(a, s, detail::op_div());
}
/// Each component of the result is s divided by that component.
template <class V>
__host__ __device__ inline detail::if_cuvec<V> operator/(const typename V::value_type& s, const V& a) {
  return detail::vlscal(s, a, detail::op_div(), detail::vindices<V>());
}
/// A +0 component becomes -0 in the floating types.
template <class V>
__host__ __device__ inline detail::if_cuvec<V> operator-(const V& a) {
  return detail::vneg(a, detail::vindices<V>());
}

namespace detail {
template <class T>
__host__ __device__ inline T vcross(const cuvec2_t<T>& a, const cuvec2_t<T>& b) {
  return a.x * b.y - a.y * b.x;
}
template <class T>
__host__ __device__ inline cuvec3_t<T> vcross(const cuvec3_t<T>& a, const cuvec3_t<T>& b) {
  return cuvec3_t<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
}  // namespace detail

}  // namespace kelcuda
