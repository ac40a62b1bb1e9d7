/// @file kelcu_matimpl.hpp
/// The one implementation behind the six matrix types: cumat_t<T, N>, N x N
/// elements of double or float in one column-major array dat, with the
/// arithmetic, closed-form determinants and inverses, and the rotation and
/// 3-D helpers, each generic over the element type. Users include cuvec2.hpp,
/// cuvec3f.hpp, ... and use the named types.
#pragma once

#include <cmath>
#include <type_traits>
#include <utility>

#include "kelcu_matsse.hpp"
#include "kelcu_vecimpl.hpp"

namespace kelcuda {

namespace detail {

template <class T, int N>
struct vec_of;
template <class T>
struct vec_of<T, 2> {
  using type = cuvec2_t<T>;
};
template <class T>
struct vec_of<T, 3> {
  using type = cuvec3_t<T>;
};
template <class T>
struct vec_of<T, 4> {
  using type = cuvec4_t<T>;
};
template <class T, int N>
using vec_of_t = typename vec_of<T, N>::type;

__host__ __device__ inline double msin(double x) { return ::sin(x); }  // double forms: double sine and cosine
__host__ __device__ inline double mcos(double x) { return ::cos(x); }
__host__ __device__ inline float msin(float x) { return ::sinf(x); }
__host__ __device__ inline float mcos(float x) { return ::cosf(x); }

// The determinant formulas of sizes 3 and 4, generic over the value type V
// (the element type, or lanes that each hold one matrix's elements) and the
// access m(i, j) -> V, so one text serves single matrices and blocks of them.
// Size 3: the six triple products in their order. The documented sum
// starts from +0, which could only turn a -0 result into +0; without it
// the sum is -0 only if the three added products are -0 and the three
// subtracted ones +0, and that cannot happen: each element is a factor of
// one added and one subtracted product, so the sign bits of the three
// added products and of the three subtracted ones have the same parity.
// So the +0 is left out, one addition less on the chain, same bits.
template <class V, class E>
__host__ __device__ inline V det3_sum(const E& m) {
  V d = m(0, 0) * m(1, 1) * m(2, 2) + m(0, 1) * m(1, 2) * m(2, 0);
  d = d + m(0, 2) * m(1, 0) * m(2, 1);
  d = d - m(1, 1) * m(2, 0) * m(0, 2);
  d = d - m(1, 2) * m(2, 1) * m(0, 0);
  d = d - m(2, 2) * m(1, 0) * m(0, 1);
  return d;
}
// Size 4: the 24 terms in the documented order, four groups of six by the
// last row's factor m30 .. m33, each product formed factor by factor in row
// order (pAB is m0A m1B, and serves two terms). Plain code: in a loop over
// matrices the compiler runs it on several matrices per vector, which the
// fixed order of the sum rules out within one determinant.
template <class V, class E>
__host__ __device__ inline V det4_sum(const E& m) {
  const V a0 = m(0, 0), a1 = m(0, 1), a2 = m(0, 2), a3 = m(0, 3);
  const V b0 = m(1, 0), b1 = m(1, 1), b2 = m(1, 2), b3 = m(1, 3);
  const V c0 = m(2, 0), c1 = m(2, 1), c2 = m(2, 2), c3 = m(2, 3);
  const V e0 = m(3, 0), e1 = m(3, 1), e2 = m(3, 2), e3 = m(3, 3);
  const V p32 = a3 * b2, p23 = a2 * b3, p31 = a3 * b1, p13 = a1 * b3, p21 = a2 * b1, p12 = a1 * b2;
  V d = p32 * c1 * e0;
  d = d - p23 * c1 * e0;
  d = d - p31 * c2 * e0;
  d = d + p13 * c2 * e0;
  d = d + p21 * c3 * e0;
  d = d - p12 * c3 * e0;
  const V p30 = a3 * b0, p03 = a0 * b3, p20 = a2 * b0, p02 = a0 * b2;
  d = d - p32 * c0 * e1;
  d = d + p23 * c0 * e1;
  d = d + p30 * c2 * e1;
  d = d - p03 * c2 * e1;
  d = d - p20 * c3 * e1;
  d = d + p02 * c3 * e1;
  const V p10 = a1 * b0, p01 = a0 * b1;
  d = d + p31 * c0 * e2;
  d = d - p13 * c0 * e2;
  d = d - p30 * c1 * e2;
  d = d + p03 * c1 * e2;
  d = d + p10 * c3 * e2;
  d = d - p01 * c3 * e2;
  d = d - p21 * c0 * e3;
  d = d + p12 * c0 * e3;
  d = d + p20 * c1 * e3;
  d = d - p02 * c1 * e3;
  d = d - p10 * c2 * e3;
  d = d + p01 * c2 * e3;
  return d;
}
// Determinant of the 3 x 3 matrix left without row DR and column DC, as
// its six triple products.
template <int DR, int DC, class V, class E>
__host__ __device__ inline V minor3_sum(const E& m) {
  constexpr int r0 = DR == 0 ? 1 : 0, r1 = DR <= 1 ? 2 : 1, r2 = DR <= 2 ? 3 : 2;
  constexpr int c0 = DC == 0 ? 1 : 0, c1 = DC <= 1 ? 2 : 1, c2 = DC <= 2 ? 3 : 2;
  return m(r0, c0) * m(r1, c1) * m(r2, c2) + m(r0, c1) * m(r1, c2) * m(r2, c0) + m(r0, c2) * m(r1, c0) * m(r2, c1) -
         m(r1, c1) * m(r2, c0) * m(r0, c2) - m(r1, c2) * m(r2, c1) * m(r0, c0) - m(r2, c2) * m(r1, c0) * m(r0, c1);
}
// Cofactor (J, I) of size 4: (-1)^(I+J) times the minor without row J,
// column I.
template <int J, int I, class V, class E>
__host__ __device__ inline V cofactor4_sum(const E& m) {
  const V c = minor3_sum<J, I, V>(m);
  if constexpr ((I + J) % 2 == 0)
    return c;
  else
    return -c;
}
// The 3 x 3 inverse's elements given q = 1/det: r(i, j, v) receives
// element (i, j).
template <class V, class E, class R>
__host__ __device__ inline void inverse3_sum(const E& m, const V& q, const R& r) {
  r(0, 0, (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) * q);
  r(1, 0, -(m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) * q);
  r(2, 0, (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) * q);
  r(0, 1, -(m(0, 1) * m(2, 2) - m(0, 2) * m(2, 1)) * q);
  r(1, 1, (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * q);
  r(2, 1, -(m(0, 0) * m(2, 1) - m(0, 1) * m(2, 0)) * q);
  r(0, 2, (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * q);
  r(1, 2, -(m(0, 0) * m(1, 2) - m(0, 2) * m(1, 0)) * q);
  r(2, 2, (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * q);
}
}  // namespace detail

/// Element (i, j) is dat[i + N j]. The scalar constructor reads its N*N
/// values row by row; the pointer constructor copies them in storage order.
template <class T, int N>
struct cumat_t {
  static_assert(N >= 2 && N <= 4, "sizes 2, 3 and 4");
  T dat[N * N];

  using value_type = T;
  static constexpr int size = N;

  __host__ __device__ constexpr cumat_t() : dat{} {}

  template <class... A, class = std::enable_if_t<sizeof...(A) == N * N && (std::is_convertible<A, T>::value && ...)>>
  __host__ __device__ constexpr cumat_t(const A&... rowmajor) : dat{} {
    const T v[N * N] = {static_cast<T>(rowmajor)...};
    for (int r = 0; r < N * N; ++r) dat[r / N + N * (r % N)] = v[r];
  }

  __host__ __device__ constexpr explicit cumat_t(const T* p) : dat{} {
    for (int k = 0; k < N * N; ++k) dat[k] = p[k];
  }

  /// Any k outside the array selects element 0, element (0, 0): no index
  /// ever leaves the record. (i, j) folds to k = i + N j the same way.
  __host__ __device__ T& operator[](const int& k) { return (k >= 0 && k < N * N) ? dat[k] : dat[0]; }
  __host__ __device__ const T& operator[](const int& k) const { return (k >= 0 && k < N * N) ? dat[k] : dat[0]; }
  __host__ __device__ T& operator()(const int& i, const int& j) { return (*this)[i + N * j]; }
  __host__ __device__ const T& operator()(const int& i, const int& j) const { return (*this)[i + N * j]; }
  __host__ __device__ T& at(const int& i, const int& j) { return (*this)[i + N * j]; }
  __host__ __device__ const T& at(const int& i, const int& j) const { return (*this)[i + N * j]; }
  __host__ __device__ T* data() { return dat; }
  __host__ __device__ const T* data() const { return dat; }

  __host__ __device__ cumat_t operator+(const cumat_t& b) const {
    cumat_t r;
    for (int k = 0; k < N * N; ++k) r.dat[k] = dat[k] + b.dat[k];
    return r;
  }
  __host__ __device__ cumat_t operator-(const cumat_t& b) const {
    cumat_t r;
    for (int k = 0; k < N * N; ++k) r.dat[k] = dat[k] - b.dat[k];
    return r;
  }
  /// C(i, j) = A(i, 0) B(0, j) + ... + A(i, N-1) B(N-1, j), left to right.
  /// Each element gets its terms in that order; walking a whole column per
  /// step lets the compiler use vector registers.
  __host__ __device__ cumat_t operator*(const cumat_t& b) const {
    cumat_t r;
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i < N; ++i) r.dat[i + N * j] = dat[i] * b.dat[N * j];
      for (int k = 1; k < N; ++k)
        for (int i = 0; i < N; ++i) r.dat[i + N * j] = r.dat[i + N * j] + dat[i + N * k] * b.dat[k + N * j];
    }
    return r;
  }
  __host__ __device__ cumat_t& operator+=(const cumat_t& b) {
    for (int k = 0; k < N * N; ++k) dat[k] = dat[k] + b.dat[k];
    return *this;
  }
  __host__ __device__ cumat_t& operator-=(const cumat_t& b) {
    for (int k = 0; k < N * N; ++k) dat[k] = dat[k] - b.dat[k];
    return *this;
  }
  /// The scalar is read once, so A /= A(0, 1) divides every element by the
  /// old A(0, 1).
  __host__ __device__ cumat_t& operator*=(const T& s) {
    const T v = s;
    for (int k = 0; k < N * N; ++k) dat[k] = dat[k] * v;
    return *this;
  }
  __host__ __device__ cumat_t& operator/=(const T& s) {
    const T v = s;
    for (int k = 0; k < N * N; ++k) dat[k] = dat[k] / v;
    return *this;
  }
  /// This times b, from the values before the call (A *= A squares A).
  __host__ __device__ cumat_t& operator*=(const cumat_t& b) {
    *this = *this * b;
    return *this;
  }
  __host__ __device__ cumat_t transpose() const {
    cumat_t r;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) r.dat[i + N * j] = dat[j + N * i];
    return r;
  }

  __host__ __device__ T det() const;
  __host__ __device__ cumat_t inverse() const;

 private:
  // Leaves the elements unset, for results whose every element is written
  // on each path: the zero fill would be a dead store of the whole matrix
  // that the compiler keeps.
  struct unset {};
  __host__ __device__ explicit cumat_t(unset) {}
  __host__ __device__ T m(int i, int j) const { return dat[i + N * j]; }
  __host__ __device__ void fill_infinity() {
    for (int k = 0; k < N * N; ++k) dat[k] = static_cast<T>(inf);
  }
  // Size 4 counts as singular within [-1e-7, 1e-7] or NaN, compared in
  // double also for float.
  __host__ __device__ static bool singular4(T d) {
    const double dd = static_cast<double>(d);
    return !(dd > 1e-7 || dd < -1e-7);
  }
  __host__ __device__ T det4() const {
    return detail::det4_sum<T>([this](int i, int j) { return m(i, j); });
  }
  /// Cofactor (J, I): (-1)^(I+J) times the minor without row J, column I.
  template <int J, int I>
  __host__ __device__ T cofactor4() const {
    return detail::cofactor4_sum<J, I, T>([this](int i, int j) { return m(i, j); });
  }
  /// result(i, j) = C(j, i) / det: the sixteen cofactors first, then r.
  template <int... K>
  __host__ __device__ void inverse4(cumat_t& r, T q, std::integer_sequence<int, K...>) const {
    const T cof[16] = {cofactor4<K % 4, K / 4>()...};  // cof[j + 4 i] = C(j, i)
    ((r.dat[K / 4 + 4 * (K % 4)] = cof[K] * q), ...);
  }
};

template <class T, int N>
__host__ __device__ inline T cumat_t<T, N>::det() const {
  if constexpr (N == 2) {
    return (T(0) + m(0, 0) * m(1, 1)) - m(0, 1) * m(1, 0);
  } else if constexpr (N == 3) {
#ifdef KELCU_MAT_SSE2
    return detail::sse::det3(dat);
#else
    return detail::det3_sum<T>([this](int i, int j) { return m(i, j); });
#endif
  } else {
    return det4();
  }
}

/// A singular matrix gives every element +infinity: for sizes 2 and 3 an
/// exactly zero determinant, for size 4 one within [-1e-7, 1e-7] (compared
/// in double, also for float) or NaN. Every path returns r itself, so the
/// result is built in the caller's object.
template <class T, int N>
__host__ __device__ inline cumat_t<T, N> cumat_t<T, N>::inverse() const {
#ifdef KELCU_MAT_SSE2
  if constexpr (N == 4) {  // one set of lanes for the determinant and the cofactors
    cumat_t r{unset{}};
    const std::conditional_t<std::is_same<T, float>::value, detail::sse::rows4f, detail::sse::rows4d> f(dat);
    T d;
    if constexpr (std::is_same<T, double>::value)
      d = detail::sse::det4(dat);  // the double lanes keep their patterns in memory, for the cofactors
    else
      d = f.det();
    if (singular4(d))
      r.fill_infinity();
    else
      f.inverse(T(1) / d, r.dat);
    return r;
  }
  if constexpr (N == 3 && std::is_same<T, double>::value) {
    cumat_t r{unset{}};
    if (detail::sse::inverse3(dat, r.dat) == T(0)) r.fill_infinity();
    return r;
  }
#endif
  cumat_t r;
  const T d = det();
  if constexpr (N == 2) {
    if (d == T(0)) {
      r.fill_infinity();
      return r;
    }
    r.dat[0] = m(1, 1) / d;
    r.dat[2] = (-m(0, 1)) / d;
    r.dat[1] = (-m(1, 0)) / d;
    r.dat[3] = m(0, 0) / d;
  } else if constexpr (N == 3) {
    if (d == T(0)) {
      r.fill_infinity();
      return r;
    }
    const T q = T(1) / d;
#ifdef KELCU_MAT_SSE2
    if constexpr (std::is_same<T, float>::value) {
      detail::sse::inverse3(dat, q, r.dat);
      return r;
    }
#endif
    detail::inverse3_sum<T>([this](int i, int j) { return m(i, j); }, q,
                            [&r](int i, int j, T v) { r(i, j) = v; });
  } else {
    if (singular4(d)) {
      r.fill_infinity();
      return r;
    }
    inverse4(r, T(1) / d, std::make_integer_sequence<int, 16>());
  }
  return r;
}

template <class T, int N>
__host__ __device__ inline cumat_t<T, N> operator*(const cumat_t<T, N>& a, const detail::nondeduced<T>& s) {
  cumat_t<T, N> r;
  for (int k = 0; k < N * N; ++k) r.dat[k] = a.dat[k] * s;
  return r;
}
template <class T, int N>
__host__ __device__ inline cumat_t<T, N> operator*(const detail::nondeduced<T>& s, const cumat_t<T, N>& a) {
  cumat_t<T, N> r;
  for (int k = 0; k < N * N; ++k) r.dat[k] = s * a.dat[k];
  return r;
}
template <class T, int N>
__host__ __device__ inline cumat_t<T, N> operator/(const cumat_t<T, N>& a, const detail::nondeduced<T>& s) {
  cumat_t<T, N> r;
  for (int k = 0; k < N * N; ++k) r.dat[k] = a.dat[k] / s;
  return r;
}
/// +0 elements become -0.
template <class T, int N>
__host__ __device__ inline cumat_t<T, N> operator-(const cumat_t<T, N>& a) {
  cumat_t<T, N> r;
  for (int k = 0; k < N * N; ++k) r.dat[k] = -a.dat[k];
  return r;
}
/// Matrix times column vector: r_i = A(i, 0) v_0 + ... left to right.
template <class T, int N>
__host__ __device__ inline detail::vec_of_t<T, N> operator*(const cumat_t<T, N>& a,
                                                            const detail::nondeduced<detail::vec_of_t<T, N>>& v) {
  T s[N];
  for (int i = 0; i < N; ++i) s[i] = a.dat[i] * v[0];
  for (int k = 1; k < N; ++k)
    for (int i = 0; i < N; ++i) s[i] = s[i] + a.dat[i + N * k] * v[k];
  detail::vec_of_t<T, N> r;
  for (int i = 0; i < N; ++i) r[i] = s[i];
  return r;
}
/// Row vector times matrix: r_j = v_0 A(0, j) + ... left to right.
template <class T, int N>
__host__ __device__ inline detail::vec_of_t<T, N> operator*(const detail::nondeduced<detail::vec_of_t<T, N>>& v,
                                                            const cumat_t<T, N>& a) {
  detail::vec_of_t<T, N> r;
  for (int j = 0; j < N; ++j) {
    T s = v[0] * a.dat[N * j];
    for (int k = 1; k < N; ++k) s = s + v[k] * a.dat[k + N * j];
    r[j] = s;
  }
  return r;
}

namespace detail {

/// [[c, -s], [s, c]]: turns a column vector by +theta.
template <class T>
__host__ __device__ inline cumat_t<T, 2> rot2(const T& theta) {
  const T c = mcos(theta), s = msin(theta);
  cumat_t<T, 2> r;
  r.dat[0] = c;
  r.dat[1] = s;
  r.dat[2] = -s;
  r.dat[3] = c;
  return r;
}

/// H(i, j) = eps(i, j, k) v_k: rows (0, z, -y), (-z, 0, x), (y, -x, 0); H w is
/// w x v.
template <class T>
__host__ __device__ inline cumat_t<T, 3> hodge(const cuvec3_t<T>& v) {
  cumat_t<T, 3> h;
  h(0, 1) = v.z;
  h(0, 2) = -v.y;
  h(1, 0) = -v.z;
  h(1, 2) = v.x;
  h(2, 0) = v.y;
  h(2, 1) = -v.x;
  return h;
}

/// The vector of the antisymmetric part.
template <class T>
__host__ __device__ inline cuvec3_t<T> hodge(const cumat_t<T, 3>& m) {
  const T half = T(0.5);
  return cuvec3_t<T>((m(1, 2) - m(2, 1)) * half, (m(2, 0) - m(0, 2)) * half, (m(0, 1) - m(1, 0)) * half);
}

template <class T>
__host__ __device__ inline cumat_t<T, 3> eye3() {
  cumat_t<T, 3> r;
  r.dat[0] = r.dat[4] = r.dat[8] = T(1);
  return r;
}

/// R = I + s H + (1 - c) H H with H the dual of the unit axis, in the order
/// zeros + H s, then - (H H) c, then + (H H + I). R v turns a column vector
/// by -theta about the axis; a zero or NaN axis gives the identity.
template <class T>
__host__ __device__ inline cumat_t<T, 3> axisangle(const cuvec3_t<T>& axis, const T& theta) {
#ifdef KELCU_MAT_SSE2
  cumat_t<T, 3> r;
  sse::axisangle(axis.x, axis.y, axis.z, msin(theta), mcos(theta), r.dat);
  return r;
#else
  cumat_t<T, 3> h = hodge(vnormalize(axis));
  const T s = msin(theta), c = mcos(theta);
  cumat_t<T, 3> r;
  r = r + h * s;
  h = h * h;
  r = r - h * c;
  r = r + (h + eye3<T>());
  return r;
#endif
}

}  // namespace detail
}  // namespace kelcuda
