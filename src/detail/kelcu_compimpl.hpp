/// @file kelcu_compimpl.hpp
/// The one implementation behind cucomp128 (double parts) and cucomp64 (float
/// parts): cucomp_t<T> with its arithmetic, comparisons and predicates, and
/// the elementary functions composed from exp, log and the operators. Users
/// include kelcu_comp128.hpp or kelcu_comp64.hpp and use the named types.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "kelcu_vecimpl.hpp"
#include "../kelcumath.hpp"

namespace kelcuda {
namespace cmp {

namespace detail {
using ::kelcuda::detail::nondeduced;

/// The C math library in the parts' precision, called qualified: inside this
/// namespace exp, log, sin, ... are the complex functions.
__host__ __device__ inline double rexp(double x) { return ::exp(x); }
__host__ __device__ inline float rexp(float x) { return ::expf(x); }
__host__ __device__ inline double rlog(double x) { return ::log(x); }
__host__ __device__ inline float rlog(float x) { return ::logf(x); }
__host__ __device__ inline double rsqrt(double x) { return ::sqrt(x); }
__host__ __device__ inline float rsqrt(float x) { return ::sqrtf(x); }
__host__ __device__ inline double rsin(double x) { return ::sin(x); }
__host__ __device__ inline float rsin(float x) { return ::sinf(x); }
__host__ __device__ inline double rcos(double x) { return ::cos(x); }
__host__ __device__ inline float rcos(float x) { return ::cosf(x); }
/// The argument in [0, 2 pi): arg of the scalar helpers in double, argf
/// rounded to float in single precision.
__host__ __device__ inline double rarg(const double& im, const double& re) { return ::kelcuda::arg(im, re); }
__host__ __device__ inline float rarg(const float& im, const float& re) {
  return static_cast<float>(::kelcuda::argf(im, re));
}
}  // namespace detail

template <class T>
struct cucomp_t {
  T re, im;

  using value_type = T;

  /// Trivially copyable with constexpr constructors, for __constant__,
  /// __shared__ and __device__ variables; no destructor (the zeroing one had
  /// no effect a well-defined program can observe).
  __host__ __device__ constexpr cucomp_t() : re(0), im(0) {}
  cucomp_t(const cucomp_t&) = default;
  __host__ __device__ constexpr cucomp_t(const T& r) : re(r), im(0) {}
  __host__ __device__ constexpr cucomp_t(const T& r, const T& i) : re(r), im(i) {}
  /// From cuComplex / cuDoubleComplex (CUDA's float2 / double2: x is the
  /// real part, y the imaginary) or any record of members x, y.
  template <class C, ::kelcuda::detail::if_xyzw<C, 2> = 0>
  __host__ __device__ explicit constexpr cucomp_t(const C& c) : re(static_cast<T>(c.x)), im(static_cast<T>(c.y)) {}
  /// To cuComplex / cuDoubleComplex: static_cast<cuDoubleComplex>(z).
  template <class C, ::kelcuda::detail::if_xyzw<C, 2> = 0>
  __host__ __device__ explicit constexpr operator C() const {
    C c{};
    c.x = static_cast<decltype(c.x)>(re);
    c.y = static_cast<decltype(c.y)>(im);
    return c;
  }

  cucomp_t& operator=(const cucomp_t&) = default;
  __host__ __device__ cucomp_t& operator=(const T& r) {
    re = r;
    im = T(0);
    return *this;
  }

  /// 0 is re, every other index im.
  __host__ __device__ T& operator[](int& k) { return k == 0 ? re : im; }
  // A value index (z[0] = 1.0); an int lvalue still picks the int& form.
  __host__ __device__ T& operator[](const int& k) { return k == 0 ? re : im; }
  __host__ __device__ const T& operator[](const int& k) const { return k == 0 ? re : im; }

  __host__ __device__ cucomp_t operator+(const cucomp_t& b) const { return cucomp_t(re + b.re, im + b.im); }
  __host__ __device__ cucomp_t operator-(const cucomp_t& b) const { return cucomp_t(re - b.re, im - b.im); }
  __host__ __device__ cucomp_t operator*(const cucomp_t& b) const {
    return cucomp_t(re * b.re - im * b.im, im * b.re + b.im * re);
  }
  /// The textbook quotient, unscaled: a zero divisor gives IEEE NaNs or
  /// infinities.
  __host__ __device__ cucomp_t operator/(const cucomp_t& b) const {
    const T d = b.re * b.re + b.im * b.im;
    return cucomp_t((b.re * re + b.im * im) / d, (im * b.re - b.im * re) / d);
  }

  /// Lexicographic, real part first; a NaN in a compared part makes every
  /// comparison but != false.
  __host__ __device__ bool operator==(const cucomp_t& b) const { return re == b.re && im == b.im; }
  __host__ __device__ bool operator!=(const cucomp_t& b) const { return !(*this == b); }
  __host__ __device__ bool operator>(const cucomp_t& b) const { return re > b.re || (re == b.re && im > b.im); }
  __host__ __device__ bool operator<(const cucomp_t& b) const { return re < b.re || (re == b.re && im < b.im); }
  __host__ __device__ bool operator>=(const cucomp_t& b) const { return *this == b || *this > b; }
  __host__ __device__ bool operator<=(const cucomp_t& b) const { return *this == b || *this < b; }

  __host__ __device__ bool isnan() const { return re != re || im != im; }
  __host__ __device__ bool isinf() const {
    const T big = std::is_same<T, float>::value ? static_cast<T>(FLT_MAX) : static_cast<T>(DBL_MAX);
    return re > big || re < -big || im > big || im < -big;
  }
  __host__ __device__ bool isreal() const { return im == T(0); }
  __host__ __device__ bool isimag() const { return re == T(0); }
  __host__ __device__ bool iszero() const { return re == T(0) && im == T(0); }

  /// Angle from the positive real axis in [0, 2 pi); 0 at the origin or NaN.
  __host__ __device__ T arg() const { return detail::rarg(im, re); }
  /// Unscaled: overflows once re^2 + im^2 leaves the range of T.
  __host__ __device__ T mag() const { return detail::rsqrt(re * re + im * im); }
  __host__ __device__ T abs() const { return mag(); }
  __host__ __device__ cucomp_t conj() const { return cucomp_t(re, -im); }

  /// In place, from the values before the call: z *= z squares z.
  __host__ __device__ cucomp_t& operator+=(const cucomp_t& b) { return *this = *this + b; }
  __host__ __device__ cucomp_t& operator-=(const cucomp_t& b) { return *this = *this - b; }
  __host__ __device__ cucomp_t& operator*=(const cucomp_t& b) { return *this = *this * b; }
  __host__ __device__ cucomp_t& operator/=(const cucomp_t& b) { return *this = *this / b; }
  /// A real scalar: += and -= change re only, *= and /= scale both parts.
  /// The scalar is read first, so z *= z.im is right too.
  __host__ __device__ cucomp_t& operator+=(const T& s) {
    re = re + s;
    return *this;
  }
  __host__ __device__ cucomp_t& operator-=(const T& s) {
    re = re - s;
    return *this;
  }
  __host__ __device__ cucomp_t& operator*=(const T& s) {
    const T v = s;
    re = re * v;
    im = im * v;
    return *this;
  }
  __host__ __device__ cucomp_t& operator/=(const T& s) {
    const T v = s;
    re = re / v;
    im = im / v;
    return *this;
  }
};

template <class T>
__host__ __device__ inline cucomp_t<T> operator+(const cucomp_t<T>& z, const detail::nondeduced<T>& s) {
  return cucomp_t<T>(z.re + s, z.im);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator-(const cucomp_t<T>& z, const detail::nondeduced<T>& s) {
  return cucomp_t<T>(z.re - s, z.im);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator*(const cucomp_t<T>& z, const detail::nondeduced<T>& s) {
  return cucomp_t<T>(z.re * s, z.im * s);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator/(const cucomp_t<T>& z, const detail::nondeduced<T>& s) {
  return cucomp_t<T>(z.re / s, z.im / s);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator+(const detail::nondeduced<T>& s, const cucomp_t<T>& z) {
  return cucomp_t<T>(s + z.re, z.im);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator-(const detail::nondeduced<T>& s, const cucomp_t<T>& z) {
  return cucomp_t<T>(s - z.re, -z.im);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator*(const detail::nondeduced<T>& s, const cucomp_t<T>& z) {
  return cucomp_t<T>(s * z.re, s * z.im);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator/(const detail::nondeduced<T>& s, const cucomp_t<T>& z) {
  const T d = z.re * z.re + z.im * z.im;
  return cucomp_t<T>(s * z.re / d, -s * z.im / d);
}
template <class T>
__host__ __device__ inline cucomp_t<T> operator-(const cucomp_t<T>& z) {
  return cucomp_t<T>(-z.re, -z.im);
}

// Comparisons with a real on either side compare with (s, 0), as the
// members do after the real's conversion; a real on the left has no member.
#define KELCU_CUCOMP_REAL_COMPARISON(op)                                                              \
  template <class T>                                                                                  \
  __host__ __device__ inline bool operator op(const cucomp_t<T>& z, const detail::nondeduced<T>& s) { \
    return z op cucomp_t<T>(s);                                                                       \
  }                                                                                                   \
  template <class T>                                                                                  \
  __host__ __device__ inline bool operator op(const detail::nondeduced<T>& s, const cucomp_t<T>& z) { \
    return cucomp_t<T>(s) op z;                                                                       \
  }
KELCU_CUCOMP_REAL_COMPARISON(==)
KELCU_CUCOMP_REAL_COMPARISON(!=)
KELCU_CUCOMP_REAL_COMPARISON(>)
KELCU_CUCOMP_REAL_COMPARISON(<)
KELCU_CUCOMP_REAL_COMPARISON(>=)
KELCU_CUCOMP_REAL_COMPARISON(<=)
#undef KELCU_CUCOMP_REAL_COMPARISON

template <class T>
__host__ __device__ inline T real(const cucomp_t<T>& z) {
  return z.re;
}
template <class T>
__host__ __device__ inline T imag(const cucomp_t<T>& z) {
  return z.im;
}
template <class T>
__host__ __device__ inline T abs(const cucomp_t<T>& z) {
  return z.mag();
}
template <class T>
__host__ __device__ inline T arg(const cucomp_t<T>& z) {
  return z.arg();
}
template <class T>
__host__ __device__ inline cucomp_t<T> conj(const cucomp_t<T>& z) {
  return z.conj();
}

/// (e cos im, e sin im) with e = exp(re); no special cases.
template <class T>
__host__ __device__ inline cucomp_t<T> exp(const cucomp_t<T>& z) {
  const T e = detail::rexp(z.re);
  return cucomp_t<T>(e * detail::rcos(z.im), e * detail::rsin(z.im));
}

/// The principal value with the cut along the positive real axis: the
/// imaginary part is the argument in [0, 2 pi). log(0) is (-inf, 0). In single
/// precision the argument is taken in double and rounded.
template <class T>
__host__ __device__ inline cucomp_t<T> log(const cucomp_t<T>& z) {
  const T re = detail::rlog(detail::rsqrt(z.re * z.re + z.im * z.im));
  if constexpr (std::is_same<T, float>::value)
    return cucomp_t<T>(re, static_cast<float>(::kelcuda::arg(static_cast<double>(z.im), static_cast<double>(z.re))));
  else
    return cucomp_t<T>(re, z.arg());
}

/// The trigonometric and hyperbolic functions divide by the complex numbers
/// (0, 2) and (2, 0) through the full quotient, so an infinite part of the
/// numerator spreads NaN into both parts.
template <class T>
__host__ __device__ inline cucomp_t<T> sin(const cucomp_t<T>& z) {
  const cucomp_t<T> i(0, 1);
  return (exp(i * z) - exp((-i) * z)) / cucomp_t<T>(0, 2);
}
template <class T>
__host__ __device__ inline cucomp_t<T> cos(const cucomp_t<T>& z) {
  const cucomp_t<T> i(0, 1);
  return (exp(i * z) + exp((-i) * z)) / cucomp_t<T>(2, 0);
}
template <class T>
__host__ __device__ inline cucomp_t<T> tan(const cucomp_t<T>& z) {
  return sin(z) / cos(z);
}
template <class T>
__host__ __device__ inline cucomp_t<T> sinh(const cucomp_t<T>& z) {
  return (exp(z) - exp(-z)) / cucomp_t<T>(2, 0);
}
template <class T>
__host__ __device__ inline cucomp_t<T> cosh(const cucomp_t<T>& z) {
  return (exp(z) + exp(-z)) / cucomp_t<T>(2, 0);
}
template <class T>
__host__ __device__ inline cucomp_t<T> tanh(const cucomp_t<T>& z) {
  return sinh(z) / cosh(z);
}

/// exp(log(z) w); (0, 0) when |z| is 0 or NaN, whatever w is.
template <class T>
__host__ __device__ inline cucomp_t<T> pow(const cucomp_t<T>& z, const cucomp_t<T>& w) {
  if (z.mag() > T(0)) return exp(log(z) * w);
  return cucomp_t<T>();
}
// A real on either side is the complex number (s, 0): the same value as the
// complex form, special values included (pow(z, 2) too).
template <class T>
__host__ __device__ inline cucomp_t<T> pow(const cucomp_t<T>& z, const detail::nondeduced<T>& s) {
  return pow(z, cucomp_t<T>(s));
}
template <class T>
__host__ __device__ inline cucomp_t<T> pow(const detail::nondeduced<T>& s, const cucomp_t<T>& w) {
  return pow(cucomp_t<T>(s), w);
}

/// z / |z|; (0, 0) when |z| is 0 or NaN.
template <class T>
__host__ __device__ inline cucomp_t<T> csgn(const cucomp_t<T>& z) {
  const T m = z.mag();
  if (m > T(0)) return z / m;
  return cucomp_t<T>();
}

namespace detail {
/// The seven result lines that both self-tests print.
template <class C>
void print_arithmetic() {
  const C a(1, 1), b(1, -1);
  std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[0]), static_cast<double>(a[1]));
  std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[0]), static_cast<double>(b[1]));
  const C results[4] = {a + b, a - b, a * b, a / b};
  const char* labels[4] = {"a+b", "a-b", "a*b", "a/b"};
  for (int k = 0; k < 4; ++k)
    std::printf("c=%s: c=%1.4f + %1.4fi\n", labels[k], static_cast<double>(results[k][0]),
                static_cast<double>(results[k][1]));
  std::printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(a.mag())));
}
}  // namespace detail

}  // namespace cmp
}  // namespace kelcuda
