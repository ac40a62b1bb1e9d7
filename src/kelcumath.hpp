/// @file kelcumath.hpp
/// Scalar helpers for host and device: absolute values, remainders that wrap
/// negative values into the divisor's range, a quotient rounded down, NaN-
/// skipping min and max, the polar angle and azimuth/elevation.
///
/// Inside namespace kelcuda these names shadow the C library's; library code
/// calls the C functions qualified with the global scope (sqrtf, atan2) so a double never slips
/// into a float overload.
#pragma once

#include <climits>
#include <cmath>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {

/// -a for a < 0, otherwise a itself: NaN and -0 come back unchanged.
__host__ __device__ inline double dabs(const double& a) { return a < 0 ? -a : a; }
__host__ __device__ inline float fabs(const float& a) { return a < 0 ? -a : a; }

/// fmod, plus b when negative: for b > 0 the result is in [0, b] (b itself
/// only when a tiny negative remainder is absorbed). b = 0 gives NaN.
__host__ __device__ inline double mod(const double& a, const double& b) {
  double r = ::fmod(a, b);
  if (r < 0) r = r + b;
  return r;
}
__host__ __device__ inline float mod(const float& a, const float& b) {
  float r = ::fmodf(a, b);
  if (r < 0) r = r + b;
  return r;
}

namespace detail {
// lowest is the type's minimum, passed in so device code needs no
// numeric_limits.
template <typename I>
__host__ __device__ inline I int_mod(const I& a, const I& b, const I lowest) {
  if (b == I(-1)) return 0;  // the minimum value rem -1 would trap
  I r = a % b;
  // r + b overflows only for r < 0, b < 0 and r < lowest - b (which cannot
  // overflow itself): r is kept then.
  if (r < 0 && (b > 0 || r >= lowest - b)) r = r + b;
  return r;
}

/// Quotient rounded toward negative infinity, 0 for b = 0. Magnitudes are
/// taken unsigned, so the most negative value has one, and the result wraps
/// only where the true quotient does not fit (min / -1).
template <typename I, typename U>
__host__ __device__ inline I int_truediv(const I& a, const I& b) {
  if (b == 0) return 0;
  U ua = a < 0 ? U(0) - static_cast<U>(a) : static_cast<U>(a);
  U ub = b < 0 ? U(0) - static_cast<U>(b) : static_cast<U>(b);
  U q = ua / ub;
  if ((a < 0) == (b < 0)) return static_cast<I>(q);
  if (ua % ub != 0) q = q + 1;  // inexact: one further down
  return static_cast<I>(U(0) - q);
}
}  // namespace detail

/// a % b, plus b when negative; b must not be 0. For b > 0 the result is in
/// [0, b). For b < 0 a negative remainder r gives r + b, in (2b, b), where
/// that is representable; where r + b would fall below the type's minimum
/// (mod(-1, INT_MIN), mod(LONG_MIN + 1, LONG_MIN), ...) the result is r
/// itself, the truncated remainder, in (b, 0). Every other input is defined.
__host__ __device__ inline int mod(const int& a, const int& b) { return detail::int_mod(a, b, INT_MIN); }
__host__ __device__ inline long mod(const long& a, const long& b) { return detail::int_mod(a, b, LONG_MIN); }

/// The quotient rounded down (also exact when b divides a), 0 for b = 0.
__host__ __device__ inline int truediv(const int& a, const int& b) {
  return detail::int_truediv<int, unsigned int>(a, b);
}
__host__ __device__ inline long truediv(const long& a, const long& b) {
  return detail::int_truediv<long, unsigned long>(a, b);
}

/// A NaN argument never wins (two NaNs give b). Ties return a for min and b
/// for max, so min(+0, -0) = +0 and max(+0, -0) = -0.
template <typename T>
__host__ __device__ inline T min(const T& a, const T& b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <typename T>
__host__ __device__ inline T max(const T& a, const T& b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

/// Angle in [0, 2 pi) from the direction of b toward a (atan2(a, b)); 0 when
/// the magnitude is 0 or NaN.
__host__ __device__ inline double arg(const double& a, const double& b) {
  double m = ::sqrt(a * a + b * b);
  if (!(m > 0)) return 0.0;
  double t = ::atan2(a, b);
  if (t < 0) t = t + 2.0 * pi;
  return t;
}

/// As arg in float, except that the wrap adds the double 2 pi: the result is
/// a double and in general not a float value.
__host__ __device__ inline double argf(const float& a, const float& b) {
  float m = ::sqrtf(a * a + b * b);
  if (!(m > 0)) return 0.0;
  double t = static_cast<double>(::atan2f(a, b));
  if (t < 0) t = t + 2.0 * pi;
  return t;
}

namespace detail {
__host__ __device__ inline double sroot(double x) { return ::sqrt(x); }
__host__ __device__ inline float sroot(float x) { return ::sqrtf(x); }
__host__ __device__ inline double satan(double x) { return ::atan(x); }
__host__ __device__ inline float satan(float x) { return ::atanf(x); }
__host__ __device__ inline double azimuth(const double& x, const double& y) { return arg(x, y); }
__host__ __device__ inline float azimuth(const float& x, const float& y) { return static_cast<float>(argf(x, y)); }

/// The steps of get_azel in T. The outputs are written last, so they may
/// alias the inputs.
template <typename T>
__host__ __device__ inline void azel(const T& x, const T& y, const T& z, T* az, T* el, T half_pi) {
  T h2 = x * x + y * y;
  T r = sroot(h2 + z * z);
  T a = 0, e = 0;
  if (r > 0) {
    T h = sroot(h2);
    if (h > 0) {
      a = azimuth(x, y);
      e = satan(z / h);
    } else {
      e = z > 0 ? half_pi : -half_pi;
    }
  }
  if (az) *az = a;
  if (el) *el = e;
}
}  // namespace detail

/// Azimuth from +y toward +x in [0, 2 pi) and elevation in [-pi/2, pi/2];
/// both 0 at the origin or for a NaN component. Null outputs are skipped.
__host__ __device__ inline void get_azel(const double& x, const double& y, const double& z, double* az, double* el) {
  detail::azel(x, y, z, az, el, pi / 2.0);
}

__host__ __device__ inline void get_azel(const double& x, const double& y, const double& z, double& az, double& el) {
  detail::azel(x, y, z, &az, &el, pi / 2.0);
}

/// In float: the azimuth is argf rounded to float, the axis elevation pif/2.
__host__ __device__ inline void get_azelf(const float& x, const float& y, const float& z, float& az, float& el) {
  detail::azel(x, y, z, &az, &el, pif / 2.0f);
}

/// Prints "pi = 3.1415926535897936".
void test_kelcumath1();

}  // namespace kelcuda
