// The host build's <cuda_fp16.h>. With the toolkit's headers in use it is
// the toolkit's own; without them, the basics of half precision: __half and
// __half2, conversions rounded to nearest even, and arithmetic done in float
// and rounded once (exact for +, -, *, / and sqrt, as binary32 holds twice
// binary16's precision and two more bits).
#pragma once

#ifdef KELCU_HOSTEMU_TOOLKIT
#include_next <cuda_fp16.h>
#else

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelcu_hostemu.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {
// Software binary16 for the host: a half is kept as its 16 bits, and whatever needs its value
// widens it to float, works there and converts back. The two bit routines here carry this, one
// rounding a float to half bits and the other widening half bits without loss. The scalar type
// calls them from its constructors and its float conversion, so operators and named intrinsics
// share one rounding rule. Sign changes, absolute value and the NaN and infinity tests work on the
// bits directly. The two-lane type applies the scalar operations to each lane.
inline unsigned short float_to_half_bits(float f) {
  std::uint32_t x;
  // The bits are copied with memcpy because reading a float through an integer pointer would break
  // the aliasing rules.
  std::memcpy(&x, &f, 4);
  const unsigned short sign = static_cast<unsigned short>((x >> 16) & 0x8000u);
  x &= 0x7fffffffu;
  if (x > 0x7f800000u) return sign | 0x7e00u;   // NaN stays NaN, quiet
  if (x >= 0x47800000u) return sign | 0x7c00u;  // 2^16 and above: infinity
  const std::uint32_t e = x >> 23, m = (x & 0x7fffffu) | 0x800000u;
  std::uint32_t r, rem, halfway;
  if (e < 113) {  // below 2^-14: a subnormal half, m * 2^(e - 126) units of 2^-24
    // Exponents below 101 mean magnitudes under 2^-26, less than half of the smallest subnormal
    // 2^-24, so they become a zero that keeps its sign. The cut also keeps the shift s at 25 or
    // less, within the 32-bit word.
    if (e < 101) return sign;
    const std::uint32_t s = 126 - e;
    r = m >> s;
    rem = m & ((1u << s) - 1);
    halfway = 1u << (s - 1);
  } else {
    // Rebiasing from 127 to 15 subtracts 112: 1.0f has e = 127, giving 15 << 10 = 0x3c00. The 13
    // dropped mantissa bits go to rem.
    r = ((e - 112) << 10) | ((x & 0x7fffffu) >> 13);
    rem = x & 0x1fffu;
    halfway = 0x1000u;
  }
  // For 65520.0f, r is 0x7bff and rem is exactly halfway; r is odd, so it becomes 0x7c00, which is
  // infinity.
  if (rem > halfway || (rem == halfway && (r & 1u))) ++r;  // a carry moves into the exponent, up to infinity
  return static_cast<unsigned short>(sign | r);
}
inline float half_bits_to_float(unsigned short h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
  std::uint32_t x;
  if (e == 31) {
    // A zero mantissa stays infinity and a nonzero one stays NaN, with its payload in the top
    // mantissa bits.
    x = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    x = sign | ((e + 112) << 23) | (m << 13);
  } else {
    const float v = std::ldexp(static_cast<float>(m), -24);  // exact
    std::memcpy(&x, &v, 4);
    // The sign is put in last as a bit, so 0x8000 widens to -0.0f.
    x |= sign;
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// Plain bit carrier: building a __half from it copies the bits with no conversion.
struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};

// Two bytes holding only the bit pattern. The converting constructors are implicit, so a float,
// double or int can be passed where a __half is expected.
struct __align__(2) __half {
  unsigned short __x;
  // Defaulted, so a default-initialised __half holds an indeterminate value, not zero.
  __half() = default;
  constexpr __half(const __half_raw& r) : __x(r.x) {}
  __half(float f) : __x(kelcuda::hostemu::detail::float_to_half_bits(f)) {}
  __half(double d) : __half(static_cast<float>(d)) {}
  __half(int i) : __half(static_cast<float>(i)) {}
  operator float() const { return kelcuda::hostemu::detail::half_bits_to_float(__x); }
  operator __half_raw() const { return __half_raw{__x}; }
  // Both operands widen to float and the result is rounded to half here, so a chain of updates
  // rounds after each step.
  __half& operator+=(__half o) { return *this = __half(float(*this) + float(o)); }
  __half& operator-=(__half o) { return *this = __half(float(*this) - float(o)); }
  __half& operator*=(__half o) { return *this = __half(float(*this) * float(o)); }
  __half& operator/=(__half o) { return *this = __half(float(*this) / float(o)); }
};

// Aligned to 4 so that both lanes fill one 32-bit word; x is the low lane and y the high one.
struct __align__(4) __half2 {
  __half x, y;
  __half2() = default;
  constexpr __half2(__half a, __half b) : x(a), y(b) {}
  constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
};
typedef __half half;
typedef __half2 half2;

inline __half operator+(__half a, __half b) { return __half(float(a) + float(b)); }
inline __half operator-(__half a, __half b) { return __half(float(a) - float(b)); }
inline __half operator*(__half a, __half b) { return __half(float(a) * float(b)); }
inline __half operator/(__half a, __half b) { return __half(float(a) / float(b)); }
// Flips the sign bit without arithmetic, so it also turns 0 into -0 and keeps a NaN's payload.
inline __half operator-(__half a) { return __half(__half_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}); }
// Comparing as floats gives the IEEE rules, which comparing bits would not: 0x0000 equals 0x8000,
// and a NaN differs even from itself.
inline bool operator==(__half a, __half b) { return float(a) == float(b); }
inline bool operator!=(__half a, __half b) { return float(a) != float(b); }
inline bool operator<(__half a, __half b) { return float(a) < float(b); }
inline bool operator<=(__half a, __half b) { return float(a) <= float(b); }
inline bool operator>(__half a, __half b) { return float(a) > float(b); }
inline bool operator>=(__half a, __half b) { return float(a) >= float(b); }

inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline __half __double2half(double d) { return __half(static_cast<float>(d)); }
inline float __half2float(__half h) { return float(h); }
// The step through float adds no second rounding that matters: integers up to 2^24 are exact in
// float, and those from 65520 up become infinity in half anyway.
inline __half __int2half_rn(int i) { return __half(static_cast<float>(i)); }
inline int __half2int_rz(__half h) { return kelcuda::hostemu::detail::sat_int(std::trunc(float(h))); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __ushort_as_half(unsigned short u) { return __half(__half_raw{u}); }
inline __half2 __float2half2_rn(float f) { return __half2(__half(f), __half(f)); }
inline __half2 __floats2half2_rn(float lo, float hi) { return __half2(__half(lo), __half(hi)); }
inline __half2 __float22half2_rn(float2 f) { return __half2(__half(f.x), __half(f.y)); }
inline __half2 __halves2half2(__half lo, __half hi) { return __half2(lo, hi); }
inline __half2 __half2half2(__half h) { return __half2(h, h); }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return float(h.x); }
inline float __high2float(__half2 h) { return float(h.y); }
inline float2 __half22float2(__half2 h) { return make_float2(float(h.x), float(h.y)); }

inline __half __hadd(__half a, __half b) { return a + b; }
inline __half __hsub(__half a, __half b) { return a - b; }
inline __half __hmul(__half a, __half b) { return a * b; }
inline __half __hdiv(__half a, __half b) { return a / b; }
// Rounded once from double: the product is exact there.
inline __half __hfma(__half a, __half b, __half c) {
  return __half(static_cast<float>(std::fma(double(float(a)), double(float(b)), double(float(c)))));
}
inline __half __hneg(__half a) { return -a; }
inline __half __habs(__half a) { return __half(__half_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}); }
inline __half hsqrt(__half a) { return __half(std::sqrt(float(a))); }
// fmax and fmin return the other operand when just one is NaN, so a NaN comes out only if both
// are.
inline __half __hmax(__half a, __half b) { return __half(std::fmax(float(a), float(b))); }
inline __half __hmin(__half a, __half b) { return __half(std::fmin(float(a), float(b))); }
inline bool __heq(__half a, __half b) { return a == b; }
inline bool __hne(__half a, __half b) { return a != b; }
inline bool __hlt(__half a, __half b) { return a < b; }
inline bool __hle(__half a, __half b) { return a <= b; }
inline bool __hgt(__half a, __half b) { return a > b; }
inline bool __hge(__half a, __half b) { return a >= b; }
// With the sign masked off, 0x7c00 is infinity and any larger pattern has a nonzero mantissa,
// hence NaN.
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
inline int __hisinf(__half a) { return (a.__x & 0x7fffu) == 0x7c00u ? ((a.__x & 0x8000u) ? -1 : 1) : 0; }

inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(a.x + b.x, a.y + b.y); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(a.x - b.x, a.y - b.y); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(a.x * b.x, a.y * b.y); }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2(a.x / b.x, a.y / b.y); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) { return __half2(-a.x, -a.y); }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
inline __half2 operator/(__half2 a, __half2 b) { return __h2div(a, b); }

#endif  // KELCU_HOSTEMU_TOOLKIT
