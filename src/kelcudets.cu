#include "kelcudets.hpp"

// The lane paths: x86-64 host code, in both builds.
#if defined(__x86_64__) && !defined(__CUDA_ARCH__)
#define KELCU_DETS_LANES 1
#include <immintrin.h>

#include <atomic>
#include <type_traits>
#endif

namespace kelcuda {
namespace {

#ifdef KELCU_DETS_LANES
#define KELCU_INLINE inline __attribute__((always_inline))

// One matrix per lane. The operations are the plain IEEE ones lane by lane,
// and the lanes run the determinant formulas of cumat_t themselves
// (detail::det3_sum, det4_sum), so each lane gives the bits of det(). Only
// the loading differs: element k of the matrices of a block gathered into
// one vector.
struct f4 {
  __m128 v;
};
KELCU_INLINE f4 operator*(f4 a, f4 b) { return {_mm_mul_ps(a.v, b.v)}; }
KELCU_INLINE f4 operator+(f4 a, f4 b) { return {_mm_add_ps(a.v, b.v)}; }
KELCU_INLINE f4 operator-(f4 a, f4 b) { return {_mm_sub_ps(a.v, b.v)}; }
struct d2 {
  __m128d v;
};
KELCU_INLINE d2 operator*(d2 a, d2 b) { return {_mm_mul_pd(a.v, b.v)}; }
KELCU_INLINE d2 operator+(d2 a, d2 b) { return {_mm_add_pd(a.v, b.v)}; }
KELCU_INLINE d2 operator-(d2 a, d2 b) { return {_mm_sub_pd(a.v, b.v)}; }
template <class T>
using lanes_of = std::conditional_t<std::is_same<T, float>::value, f4, d2>;

// Four rows of four floats at p + k stride turned into four columns:
// out[c] = (row0[c], row1[c], row2[c], row3[c]).
KELCU_INLINE void transpose4(const float* p, int stride, f4* out) {
  const __m128 r0 = _mm_loadu_ps(p), r1 = _mm_loadu_ps(p + stride), r2 = _mm_loadu_ps(p + 2 * stride),
               r3 = _mm_loadu_ps(p + 3 * stride);
  const __m128 t0 = _mm_unpacklo_ps(r0, r1), t1 = _mm_unpacklo_ps(r2, r3);
  const __m128 t2 = _mm_unpackhi_ps(r0, r1), t3 = _mm_unpackhi_ps(r2, r3);
  out[0].v = _mm_movelh_ps(t0, t1);
  out[1].v = _mm_movehl_ps(t1, t0);
  out[2].v = _mm_movelh_ps(t2, t3);
  out[3].v = _mm_movehl_ps(t3, t2);
}

// Storage element k of the four (float) or two (double) consecutive N x N
// matrices at p, for every k.
template <int N>
KELCU_INLINE void gather(const float* p, f4* e) {
  constexpr int NN = N * N;
  for (int k = 0; k + 4 <= NN; k += 4) transpose4(p + k, NN, e + k);
  if constexpr (NN % 4 != 0)  // the 3 x 3 matrices' last element
    e[NN - 1].v = _mm_set_ps(p[4 * NN - 1], p[3 * NN - 1], p[2 * NN - 1], p[NN - 1]);
}
template <int N>
KELCU_INLINE void gather(const double* p, d2* e) {
  constexpr int NN = N * N;
  for (int k = 0; k + 2 <= NN; k += 2) {
    const __m128d a = _mm_loadu_pd(p + k), b = _mm_loadu_pd(p + NN + k);
    e[k].v = _mm_unpacklo_pd(a, b);
    e[k + 1].v = _mm_unpackhi_pd(a, b);
  }
  if constexpr (NN % 2 != 0) e[NN - 1].v = _mm_loadh_pd(_mm_load_sd(p + NN - 1), p + 2 * NN - 1);
}
KELCU_INLINE void put(float* out, f4 d) { _mm_storeu_ps(out, d.v); }
KELCU_INLINE void put(double* out, d2 d) { _mm_storeu_pd(out, d.v); }

// The whole blocks of n matrices at p; returns how many matrices they hold.
template <int N, class T>
KELCU_INLINE std::size_t blocks(const T* p, std::size_t n, T* out) {
  using V = lanes_of<T>;
  constexpr std::size_t L = sizeof(V) / sizeof(T);
  std::size_t k = 0;
  for (; n - k >= L; k += L) {
    V e[N * N];
    gather<N>(p + N * N * k, e);
    const auto at = [&e](int i, int j) { return e[i + N * j]; };
    if constexpr (N == 3)
      put(out + k, detail::det3_sum<V>(at));
    else
      put(out + k, detail::det4_sum<V>(at));
  }
  return k;
}

std::size_t blocks_sse(const float* p, std::size_t n, float* out, int size) {
  return size == 3 ? blocks<3>(p, n, out) : blocks<4>(p, n, out);
}
std::size_t blocks_sse(const double* p, std::size_t n, double* out, int size) {
  return size == 3 ? blocks<3>(p, n, out) : blocks<4>(p, n, out);
}

// The same loops in VEX encoding: its three-operand forms need none of the
// register copies that the two-operand SSE forms make before a value's
// second use. Only the 4 x 4 loops gain from it.
#pragma GCC push_options
#pragma GCC target("avx")
std::size_t blocks4_avx(const float* p, std::size_t n, float* out) { return blocks<4>(p, n, out); }
std::size_t blocks4_avx(const double* p, std::size_t n, double* out) { return blocks<4>(p, n, out); }
#pragma GCC pop_options

bool has_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}
std::atomic<int> g_avx{-1};  // -1: not asked yet
bool avx() {
  int v = g_avx.load(std::memory_order_relaxed);
  if (v < 0) g_avx.store(v = has_avx(), std::memory_order_relaxed);
  return v != 0;
}
#endif

template <class T, int N>
void each(const cumat_t<T, N>* m, std::size_t n, T* out) {
  std::size_t k = 0;
#ifdef KELCU_DETS_LANES
  if constexpr (N >= 3) {
    if (n == 0) return;
    const T* p = m[0].data();
    k = N == 4 && avx() ? blocks4_avx(p, n, out) : blocks_sse(p, n, out, N);
  }
#endif
  for (; k < n; ++k) out[k] = m[k].det();
}

}  // namespace

bool dets_use_avx(bool enable) {
#ifdef KELCU_DETS_LANES
  g_avx.store(enable && has_avx());
  return g_avx.load() != 0;
#else
  (void)enable;
  return false;
#endif
}

void dets(const cumat2* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat2f* m, std::size_t n, float* out) { each(m, n, out); }
void dets(const cumat3* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat3f* m, std::size_t n, float* out) { each(m, n, out); }
void dets(const cumat4* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat4f* m, std::size_t n, float* out) { each(m, n, out); }

}  // namespace kelcuda
