// Lane-wise forms of the 3x3 and 4x4 inverses (with the 4x4 determinant
// they start from) and of the axis-angle rotation, for x86-64 host code,
// where SSE2 is part of the baseline. Each lane does exactly the scalar
// steps of kelcu_matimpl.hpp for one result, in the same order and with the
// same roundings: products are formed factor by factor as the formulas
// write them, sums run in their fixed order, and negation flips the sign
// bit as the scalar code's does. Only independent operations share an
// instruction, so every result keeps the scalar code's bits. Device code
// and other hosts use the scalar code. The 4x4 determinants called on
// their own stay scalar: their sums are one chain of dependent additions,
// which lanes cannot shorten, and in a loop over matrices the compiler
// puts several matrices in one vector, which runs faster than any form
// within one matrix. The 3x3 determinant is scalar too, with its second
// and third factors read as memory operands.
#pragma once

#if defined(__SSE2__) && !defined(__CUDA_ARCH__)
#define KELCU_MAT_SSE2 1
#include <emmintrin.h>

#include <cstdint>

namespace kelcuda {
namespace detail {
namespace sse {

template <int A, int B, int C, int D>
inline __m128 lanes(__m128 v) {  // (v[A], v[B], v[C], v[D])
  return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(D, C, B, A)));
}
inline __m128d lo2(__m128d v) { return _mm_unpacklo_pd(v, v); }  // (v[0], v[0])
inline __m128d hi2(__m128d v) { return _mm_unpackhi_pd(v, v); }  // (v[1], v[1])
inline __m128 sign_odd_f() { return _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)); }
inline __m128 sign_even_f() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }

// ------------------------------------------------------------------ 3 x 3
// Storage d0..d8 is m00 m10 m20 m01 m11 m21 m02 m12 m22.

// An empty asm the compiler cannot see through: loads through the pointer it
// returns are new loads, so the compiler folds them into the arithmetic as
// memory operands instead of keeping the elements in registers, where the
// two-operand SSE forms would need a copy before each second use.
template <class T>
inline const T* opaque(const T* p) {
  asm("" : "+r"(p));
  return p;
}

// The six triple products in their order, without the +0 that changes
// no bit (see detail::det3_sum); each product's first factor is loaded and
// the other two are read from memory.
template <class T>
inline T det3(const T* d) {
  T x = d[0] * d[4] * d[8];
  const T* e = opaque(d);
  x = x + e[3] * e[7] * e[2];
  e = opaque(e);
  x = x + e[6] * e[1] * e[5];
  e = opaque(e);
  x = x - e[4] * e[2] * e[6];
  e = opaque(e);
  x = x - e[7] * e[5] * e[0];
  e = opaque(e);
  x = x - e[8] * e[1] * e[3];
  return x;
}

// The adjugate times q in storage order: elements 0..3 and 4..7 as
// a b - c e per lane, the odd ones negated, element 8 in a scalar.
inline void inverse3(const float* d, float q, float* r) {
  const __m128 l0 = _mm_loadu_ps(d), l1 = _mm_loadu_ps(d + 1), l2 = _mm_loadu_ps(d + 2), l3 = _mm_loadu_ps(d + 3);
  const __m128 l4 = _mm_loadu_ps(d + 4), l5 = _mm_loadu_ps(d + 5), vq = _mm_set1_ps(q), neg = sign_odd_f();
  const __m128 a = _mm_sub_ps(_mm_mul_ps(lanes<3, 0, 0, 2>(l1), lanes<3, 3, 0, 3>(l5)),
                              _mm_mul_ps(lanes<3, 3, 0, 2>(l4), lanes<3, 0, 0, 3>(l2)));
  const __m128 b = _mm_sub_ps(_mm_mul_ps(lanes<0, 0, 3, 0>(l0), lanes<3, 0, 2, 2>(l5)),
                              _mm_mul_ps(lanes<3, 0, 3, 3>(l3), lanes<1, 1, 3, 0>(l1)));
  _mm_storeu_ps(r, _mm_mul_ps(_mm_xor_ps(a, neg), vq));
  _mm_storeu_ps(r + 4, _mm_mul_ps(_mm_xor_ps(b, neg), vq));
  r[8] = (d[0] * d[4] - d[3] * d[1]) * q;
}

// Double: six of the eighteen products of the adjugate are also the first
// two factors of the six determinant terms, so they are formed once. Every
// product reads its second factor through a fresh opaque pointer, so it is a
// memory operand. The inverse is written only when the determinant, which is
// returned, is not zero.
inline double inverse3(const double* d, double* r) {
  const double* e = d;
  auto mul = [&](int i, int j) {
    e = opaque(e);
    return d[i] * e[j];
  };
  const double a0 = mul(4, 8), b0 = mul(7, 5);  // element k is (ak - bk) q, the odd ones negated
  const double a1 = mul(1, 8), b2 = mul(4, 2);
  const double a6 = mul(3, 7), b7 = mul(6, 1);
  const double a8 = mul(0, 4);
  e = opaque(e);
  double x = a8 * e[8] + a6 * e[2];  // the determinant's terms in their order (no +0, as in det3)
  x = x + b7 * e[5];
  x = x - b2 * e[6];
  x = x - b0 * e[0];
  x = x - a1 * e[3];
  if (x == 0.0) return x;
  const double q = 1.0 / x;
  r[0] = (a0 - b0) * q;
  r[1] = -(a1 - mul(7, 2)) * q;
  r[2] = (mul(1, 5) - b2) * q;
  r[3] = -(mul(3, 8) - mul(6, 5)) * q;
  r[4] = (mul(0, 8) - mul(6, 2)) * q;
  r[5] = -(mul(0, 5) - mul(3, 2)) * q;
  r[6] = (a6 - mul(6, 4)) * q;
  r[7] = -(mul(0, 7) - b7) * q;
  r[8] = (a8 - mul(3, 1)) * q;
  return x;
}

// ------------------------------------------------------------------ 4 x 4
// Every term of the 24-term determinant and every triple product of a
// cofactor takes one element from each row, and for a fixed row the four
// lanes need the columns of one of three patterns: P = (3, 3, 3, 2),
// Q = (2, 2, 1, 1), S = (1, 0, 0, 0). For the determinant the lanes are the
// four groups of six terms (lane e holds the terms whose last-row factor is
// m3e), for the cofactors the four elements of a result column.
struct rows4f {
  __m128 p[4], q[4], s[4], r3;  // row k in the patterns P, Q, S; row 3 as is

  explicit rows4f(const float* d) {
    const __m128 c0 = _mm_loadu_ps(d), c1 = _mm_loadu_ps(d + 4), c2 = _mm_loadu_ps(d + 8), c3 = _mm_loadu_ps(d + 12);
    const __m128 lo01 = _mm_unpacklo_ps(c0, c1), hi01 = _mm_unpackhi_ps(c0, c1);  // m00 m01 m10 m11, m20 m21 m30 m31
    const __m128 lo12 = _mm_unpacklo_ps(c1, c2), hi12 = _mm_unpackhi_ps(c1, c2);
    const __m128 lo23 = _mm_unpacklo_ps(c2, c3), hi23 = _mm_unpackhi_ps(c2, c3);
    p[0] = lanes<1, 1, 1, 0>(lo23), p[1] = lanes<3, 3, 3, 2>(lo23);
    p[2] = lanes<1, 1, 1, 0>(hi23), p[3] = lanes<3, 3, 3, 2>(hi23);
    q[0] = lanes<1, 1, 0, 0>(lo12), q[1] = lanes<3, 3, 2, 2>(lo12);
    q[2] = lanes<1, 1, 0, 0>(hi12), q[3] = lanes<3, 3, 2, 2>(hi12);
    s[0] = lanes<1, 0, 0, 0>(lo01), s[1] = lanes<3, 2, 2, 2>(lo01);
    s[2] = lanes<1, 0, 0, 0>(hi01), s[3] = lanes<3, 2, 2, 2>(hi01);
    r3 = _mm_movehl_ps(hi23, hi01);  // m30 m31 m32 m33
  }

  // Term i of every group: ((m0a m1b) m2c) m3e with (a, b, c) the patterns
  // (P, Q, S), (Q, P, S), (P, S, Q), (S, P, Q), (Q, S, P), (S, Q, P); then
  // the first term and the 23 others in the documented order.
  float det() const {
    alignas(16) float t[6][4];
    _mm_store_ps(t[0], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(p[0], q[1]), s[2]), r3));
    _mm_store_ps(t[1], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(q[0], p[1]), s[2]), r3));
    _mm_store_ps(t[2], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(p[0], s[1]), q[2]), r3));
    _mm_store_ps(t[3], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(s[0], p[1]), q[2]), r3));
    _mm_store_ps(t[4], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(q[0], s[1]), p[2]), r3));
    _mm_store_ps(t[5], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(s[0], q[1]), p[2]), r3));
    float x = t[0][0];
    for (int e = 0; e < 4; ++e) {  // signs + - - + + - in even groups, - + + - - + in odd ones
      if (e > 0) x = (e & 1) ? x - t[0][e] : x + t[0][e];
      x = (e & 1) ? x + t[1][e] : x - t[1][e];
      x = (e & 1) ? x + t[2][e] : x - t[2][e];
      x = (e & 1) ? x - t[3][e] : x + t[3][e];
      x = (e & 1) ? x - t[4][e] : x + t[4][e];
      x = (e & 1) ? x + t[5][e] : x - t[5][e];
    }
    return x;
  }

  // Column J of the result: lane i is C(J, i) q, the minor without row J
  // and column i with its six products summed left to right, its sign
  // (-1)^(i+J) applied, then the scaling.
  template <int J>
  void column(__m128 vq, float* r) const {
    constexpr int a = J == 0 ? 1 : 0, b = J <= 1 ? 2 : 1, c = J <= 2 ? 3 : 2;  // the rows left
    __m128 m = _mm_mul_ps(_mm_mul_ps(s[a], q[b]), p[c]);
    m = _mm_add_ps(m, _mm_mul_ps(_mm_mul_ps(q[a], p[b]), s[c]));
    m = _mm_add_ps(m, _mm_mul_ps(_mm_mul_ps(p[a], s[b]), q[c]));
    m = _mm_sub_ps(m, _mm_mul_ps(_mm_mul_ps(q[b], s[c]), p[a]));
    m = _mm_sub_ps(m, _mm_mul_ps(_mm_mul_ps(p[b], q[c]), s[a]));
    m = _mm_sub_ps(m, _mm_mul_ps(_mm_mul_ps(p[c], s[b]), q[a]));
    _mm_storeu_ps(r + 4 * J, _mm_mul_ps(_mm_xor_ps(m, J % 2 ? sign_even_f() : sign_odd_f()), vq));
  }
  void inverse(float q, float* r) const {
    const __m128 vq = _mm_set1_ps(q);
    column<0>(vq, r);
    column<1>(vq, r);
    column<2>(vq, r);
    column<3>(vq, r);
  }
};

// The same for double, two lanes to a vector: half 0 holds lanes 0 and 1
// of the float layout, half 1 lanes 2 and 3.
inline __m128d sign_odd_d() { return _mm_castsi128_pd(_mm_set_epi64x(INT64_MIN, 0)); }
inline __m128d sign_even_d() { return _mm_castsi128_pd(_mm_set_epi64x(0, INT64_MIN)); }

// The double determinant the inverse starts from: each product m0a m1b of the first two rows is
// formed once, in a vector with m0b m1a, and each such vector times the
// last two rows' factors (m2c, m2c) (m3e, m3e) gives two terms. The 24
// terms go to memory, t[4q + 2w + l] for the pair q of the order (01, 02,
// 03, 12, 13, 23), w = 1 when the third row takes the larger of the two
// columns left, l = 1 for the pair's columns in falling order; then the
// documented sum over them with memory operands.
template <int A, int B, int C, int E>
inline void terms4(const __m128d* lo, const __m128d* b2, const __m128d* b3, double* t) {
  const __m128d x = _mm_mul_pd(lo[A], _mm_shuffle_pd(lo[B], lo[B], 1));  // m0A m1B, m1A m0B
  _mm_store_pd(t, _mm_mul_pd(_mm_mul_pd(x, b2[C]), b3[E]));
  _mm_store_pd(t + 2, _mm_mul_pd(_mm_mul_pd(x, b2[E]), b3[C]));
}

inline double det4(const double* d) {
  __m128d lo[4], b2[4], b3[4];  // (m0j, m1j); (m2j, m2j); (m3j, m3j)
  for (int j = 0; j < 4; ++j) {
    const __m128d hi = _mm_loadu_pd(d + 4 * j + 2);
    lo[j] = _mm_loadu_pd(d + 4 * j), b2[j] = _mm_unpacklo_pd(hi, hi), b3[j] = _mm_unpackhi_pd(hi, hi);
  }
  alignas(16) double s[24];
  terms4<0, 1, 2, 3>(lo, b2, b3, s);
  terms4<0, 2, 1, 3>(lo, b2, b3, s + 4);
  terms4<0, 3, 1, 2>(lo, b2, b3, s + 8);
  terms4<1, 2, 0, 3>(lo, b2, b3, s + 12);
  terms4<1, 3, 0, 2>(lo, b2, b3, s + 16);
  terms4<2, 3, 0, 1>(lo, b2, b3, s + 20);
  const double* t = opaque(s);  // summed from memory, not by lane shuffles
  double x = t[23];             // +3210: the columns of rows 0..3 with the term's sign
  x = x - t[22];                // -2310
  x = x - t[19];                // -3120
  x = x + t[18];                // +1320
  x = x + t[15];                // +2130
  x = x - t[14];                // -1230
  x = x - t[21];                // -3201
  x = x + t[20];                // +2301
  x = x + t[11];                // +3021
  x = x - t[10];                // -0321
  x = x - t[7];                 // -2031
  x = x + t[6];                 // +0231
  x = x + t[17];                // +3102
  x = x - t[16];                // -1302
  x = x - t[9];                 // -3012
  x = x + t[8];                 // +0312
  x = x + t[3];                 // +1032
  x = x - t[2];                 // -0132
  x = x - t[13];                // -2103
  x = x + t[12];                // +1203
  x = x + t[5];                 // +2013
  x = x - t[4];                 // -0213
  x = x - t[1];                 // -1023
  x = x + t[0];                 // +0123
  return x;
}

struct rows4d {
  // Row k in the patterns, half h, kept in memory: the cofactors read them
  // as memory operands, as sixteen registers cannot hold them all.
  alignas(16) __m128d pat[4][6];  // P (3, 3 | 3, 2), Q (2, 2 | 1, 1), S (1, 0 | 0, 0), each as half 0, half 1

  explicit rows4d(const double* d) {
    __m128d lo[4], hi[4], x10[4], x32[4];  // (m0j, m1j), (m2j, m3j); (m_k1, m_k0), (m_k3, m_k2)
    for (int j = 0; j < 4; ++j) lo[j] = _mm_loadu_pd(d + 4 * j), hi[j] = _mm_loadu_pd(d + 4 * j + 2);
    x10[0] = _mm_unpacklo_pd(lo[1], lo[0]), x10[1] = _mm_unpackhi_pd(lo[1], lo[0]);
    x10[2] = _mm_unpacklo_pd(hi[1], hi[0]), x10[3] = _mm_unpackhi_pd(hi[1], hi[0]);
    x32[0] = _mm_unpacklo_pd(lo[3], lo[2]), x32[1] = _mm_unpackhi_pd(lo[3], lo[2]);
    x32[2] = _mm_unpacklo_pd(hi[3], hi[2]), x32[3] = _mm_unpackhi_pd(hi[3], hi[2]);
    for (int k = 0; k < 4; ++k) {
      pat[k][0] = lo2(x32[k]), pat[k][1] = x32[k];
      pat[k][2] = hi2(x32[k]), pat[k][3] = lo2(x10[k]);
      pat[k][4] = x10[k], pat[k][5] = hi2(x10[k]);
    }
  }

  template <int J>
  void column(__m128d vq, double* r) const {
    constexpr int a = J == 0 ? 1 : 0, b = J <= 1 ? 2 : 1, c = J <= 2 ? 3 : 2;
    const __m128d* p = opaque(pat[0]);
    auto P = [p](int k, int h) { return p[6 * k + h]; };
    auto Q = [p](int k, int h) { return p[6 * k + 2 + h]; };
    auto S = [p](int k, int h) { return p[6 * k + 4 + h]; };
    for (int h = 0; h < 2; ++h) {
      __m128d m = _mm_mul_pd(_mm_mul_pd(S(a, h), Q(b, h)), P(c, h));
      m = _mm_add_pd(m, _mm_mul_pd(_mm_mul_pd(Q(a, h), P(b, h)), S(c, h)));
      m = _mm_add_pd(m, _mm_mul_pd(_mm_mul_pd(P(a, h), S(b, h)), Q(c, h)));
      m = _mm_sub_pd(m, _mm_mul_pd(_mm_mul_pd(Q(b, h), S(c, h)), P(a, h)));
      m = _mm_sub_pd(m, _mm_mul_pd(_mm_mul_pd(P(b, h), Q(c, h)), S(a, h)));
      m = _mm_sub_pd(m, _mm_mul_pd(_mm_mul_pd(P(c, h), S(b, h)), Q(a, h)));
      _mm_storeu_pd(r + 4 * J + 2 * h, _mm_mul_pd(_mm_xor_pd(m, J % 2 ? sign_even_d() : sign_odd_d()), vq));
    }
  }
  void inverse(double q, double* r) const {
    const __m128d vq = _mm_set1_pd(q);
    column<0>(vq, r);
    column<1>(vq, r);
    column<2>(vq, r);
    column<3>(vq, r);
  }
};

// ------------------------------------------------------- axis-angle, 3 x 3
// R = ((0 + H s) - (H H) c) + (H H + I) with H the dual of the normalised
// axis, from the elements of H H rather than its columns. H is
// antisymmetric, so (H H)(j, i) has the terms of (H H)(i, j) with both
// factors negated: the same bits. Each element's terms with a factor on
// H's zero diagonal change no value, only the sign of a zero sum, and zero
// signs of H H do not reach R: on the diagonal 1 is added to them, and off
// it they are made +0 (the + 0 of (H H + I)), after which the leading
// 0 + of (0 + H s) changes nothing either. With the unit axis (x, y, z) and
// p0 = z z + y y, p1 = z z + x x, p2 = y y + x x, the diagonal of H H is -p
// and element (i, i) is (0 - (-p) c) + (-p + 1), the bits of
// p c + (1 - p) as p c and 1 - p are never both zero; the off-diagonal pairs
// share x y, x z or y z. A NaN component (from an infinite axis) reaches
// the elements it reaches in the full products, as each off-diagonal
// element also has it in its own H s term. s and c are the sine and cosine
// of the angle; r receives the nine elements in storage order.

// Float: elements 0..3 and 4..7 in a vector each, element 8 in a scalar.
inline void axisangle(float x, float y, float z, float s, float c, float* r) {
  const float n = ::sqrtf(x * x + y * y + z * z);
  const __m128 u = n > 0 ? _mm_div_ps(_mm_setr_ps(x, y, z, 0.0f), _mm_set1_ps(n)) : _mm_setzero_ps();
  const __m128 vs = _mm_set1_ps(s), vc = _mm_set1_ps(c), zero = _mm_setzero_ps(), neg = _mm_set1_ps(-0.0f);
  const __m128 us = _mm_mul_ps(u, vs), nus = _mm_xor_ps(us, neg);                          // (x s, y s, z s), negated
  const __m128 sq = _mm_mul_ps(u, u);                                                      // (x x, y y, z z)
  const __m128 pr = _mm_add_ps(_mm_mul_ps(u, lanes<1, 2, 0, 3>(u)), zero);                 // (x y, y z, z x) + 0
  const __m128 p = _mm_add_ps(lanes<2, 2, 1, 3>(sq), lanes<1, 0, 0, 3>(sq));               // (p0, p1, p2)
  const __m128 m = _mm_movelh_ps(_mm_xor_ps(p, neg), pr);                                  // (-p0, -p1, x y, y z)
  const __m128 h0 = _mm_shuffle_ps(m, pr, _MM_SHUFFLE(0, 2, 2, 0));                        // (-p0, x y, x z, x y)
  const __m128 h1 = _mm_shuffle_ps(m, pr, _MM_SHUFFLE(1, 2, 3, 1));                        // (-p1, y z, x z, y z)
  const __m128 v = _mm_unpacklo_ps(nus, us);                                               // (-x s, x s, -y s, y s)
  const __m128 hs0 = _mm_move_ss(_mm_shuffle_ps(nus, us, _MM_SHUFFLE(2, 1, 2, 2)), zero);  // (0, -z s, y s, z s)
  const __m128 hs1 = _mm_move_ss(_mm_shuffle_ps(nus, v, _MM_SHUFFLE(1, 2, 0, 0)), zero);   // (0, -x s, -y s, x s)
  const __m128 eye = _mm_setr_ps(1, 0, 0, 0);
  _mm_storeu_ps(r, _mm_add_ps(_mm_sub_ps(hs0, _mm_mul_ps(h0, vc)), _mm_add_ps(h0, eye)));
  _mm_storeu_ps(r + 4, _mm_add_ps(_mm_sub_ps(hs1, _mm_mul_ps(h1, vc)), _mm_add_ps(h1, eye)));
  const float p2 = _mm_cvtss_f32(_mm_movehl_ps(p, p));
  r[8] = (0.0f - (-p2) * c) + (-p2 + 1.0f);
}

// Double: the pairs (R10, R20), (R01, R21), (R02, R12) in vectors, the
// diagonal as (R00, R11) and R22.
inline void axisangle(double x, double y, double z, double s, double c, double* r) {
  const double n = ::sqrt(x * x + y * y + z * z);
  __m128d u = _mm_setzero_pd();  // (x, y) of the unit axis
  double w = 0.0;                // its z
  if (n > 0) u = _mm_div_pd(_mm_setr_pd(x, y), _mm_set1_pd(n)), w = z / n;
  const __m128d vs = _mm_set1_pd(s), vc = _mm_set1_pd(c), zero = _mm_setzero_pd(), neg = _mm_set1_pd(-0.0);
  const __m128d us = _mm_mul_pd(u, vs), nus = _mm_xor_pd(us, neg);  // (x s, y s), (-x s, -y s)
  const __m128d ws = _mm_set_sd(w * s);
  const __m128d sq = _mm_mul_pd(u, u);                                                          // (x x, y y)
  const __m128d bd = _mm_add_pd(_mm_mul_pd(u, _mm_set1_pd(w)), zero);                           // (x z, y z)
  const __m128d a = _mm_set_sd(_mm_cvtsd_f64(u) * _mm_cvtsd_f64(_mm_unpackhi_pd(u, u)) + 0.0);  // x y
  const __m128d p = _mm_add_pd(_mm_set1_pd(w * w), _mm_shuffle_pd(sq, sq, 1));                  // (p0, p1)
  const __m128d diag = _mm_add_pd(_mm_mul_pd(p, vc), _mm_sub_pd(_mm_set1_pd(1.0), p));
  const double p2 = _mm_cvtsd_f64(_mm_unpackhi_pd(sq, sq)) + _mm_cvtsd_f64(sq);
  // (R10, R20), (R01, R21), (R02, R12): their H s terms and H H elements.
  const __m128d hs[3] = {_mm_move_sd(us, _mm_xor_pd(ws, neg)), _mm_unpacklo_pd(ws, nus), _mm_shuffle_pd(nus, us, 1)};
  const __m128d hh[3] = {_mm_unpacklo_pd(a, bd), _mm_move_sd(bd, a), bd};
  __m128d v[3];
  for (int k = 0; k < 3; ++k) v[k] = _mm_add_pd(_mm_sub_pd(hs[k], _mm_mul_pd(hh[k], vc)), hh[k]);
  _mm_storel_pd(r, diag);
  _mm_storeu_pd(r + 1, v[0]);
  _mm_storel_pd(r + 3, v[1]);
  _mm_storeh_pd(r + 4, diag);
  _mm_storeh_pd(r + 5, v[1]);
  _mm_storeu_pd(r + 6, v[2]);
  r[8] = p2 * c + (1.0 - p2);
}

}  // namespace sse
}  // namespace detail
}  // namespace kelcuda

#endif
