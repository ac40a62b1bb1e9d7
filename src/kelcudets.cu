#include "detail/kelcu_simd.hpp"
#include "kelcudets.hpp"

// The lane paths: x86-64 host code, in both builds.
#ifdef KELCU_SIMD_X86
#define KELCU_DETS_LANES 1
#include <cstring>
#include <type_traits>
#include <utility>
#endif

namespace kelcuda {
namespace {

#ifdef KELCU_DETS_LANES
#define KELCU_INLINE inline __attribute__((always_inline))

namespace sse {
#include "kelcudets_lanes.inc"
template <class T>
using lanes_of = std::conditional_t<std::is_same<T, float>::value, f4, d2>;
template <int N, class T>
std::size_t det_blocks(const T* p, std::size_t n, T* out) {
  return blocks<N, lanes_of<T>>(p, n, out);
}
template <int N, class T>
std::size_t inverse_blocks(const T* p, std::size_t n, T* out) {
  return inverse_blocks<N, lanes_of<T>>(p, n, out);
}
}  // namespace sse

// The same code in VEX encoding, whose three-operand forms need none of the
// register copies that the two-operand SSE forms make before a value's
// second use, and for doubles four matrices per 256-bit vector. Only the
// 4 x 4 determinants and inverses gain from it.
KELCU_SIMD_BEGIN_AVX
namespace avx {
// The formulas' templates (det4_sum, ...) are compiled for the default
// target, which cannot take in AVX code: here the lane operations are plain
// inline functions, and the entry points below are flattened, so every call
// is inlined into them and compiled for AVX.
#undef KELCU_INLINE
#define KELCU_INLINE inline
#include "kelcudets_lanes.inc"
using d4 = lanes<__v4df>;
KELCU_INLINE d4 or_infinity(d4 ok, d4 v) {
  return {_mm256_or_pd(_mm256_and_pd(ok.v, v.v), _mm256_andnot_pd(ok.v, _mm256_set1_pd(__builtin_inf())))};
}
KELCU_INLINE d4 invertible4(d4 d) {
  return {_mm256_or_pd(_mm256_cmp_pd(d.v, _mm256_set1_pd(1e-7), _CMP_GT_OQ),
                       _mm256_cmp_pd(d.v, _mm256_set1_pd(-1e-7), _CMP_LT_OQ))};
}
// Rows to columns in place, r[c] = (r0[c], ..., r3[c]): 4 x 4 doubles.
KELCU_INLINE void transpose(d4* r) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0].v, r[1].v), t1 = _mm256_unpackhi_pd(r[0].v, r[1].v);
  const __m256d t2 = _mm256_unpacklo_pd(r[2].v, r[3].v), t3 = _mm256_unpackhi_pd(r[2].v, r[3].v);
  r[0].v = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1].v = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2].v = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3].v = _mm256_permute2f128_pd(t1, t3, 0x31);
}
template <int NN>
KELCU_INLINE void load_row(const double* p, int l, int k, d4& r) {
  r.v = _mm256_loadu_pd(p + NN * l + k);
}
template <int NN>
KELCU_INLINE void store_row(double* p, int l, int k, d4 r) {
  _mm256_storeu_pd(p + NN * l + k, r.v);
}

// Eight floats per vector: matrices 0..3 in the low half, 4..7 in the high
// one, so the transposes stay within the halves (AVX has no shuffle across
// them for floats).
using f8 = lanes<__v8sf>;
KELCU_INLINE f8 or_infinity(f8 ok, f8 v) {
  return {_mm256_or_ps(_mm256_and_ps(ok.v, v.v), _mm256_andnot_ps(ok.v, _mm256_set1_ps(__builtin_inff())))};
}
KELCU_INLINE __m128 outside_bound4(__m128 d) {  // the float lanes widened to double, their masks narrowed back
  const __m256d w = _mm256_cvtps_pd(d);
  const __m256d ok = _mm256_or_pd(_mm256_cmp_pd(w, _mm256_set1_pd(1e-7), _CMP_GT_OQ),
                                  _mm256_cmp_pd(w, _mm256_set1_pd(-1e-7), _CMP_LT_OQ));
  return _mm_castsi128_ps(_mm256_cvtpd_epi32(_mm256_and_pd(ok, _mm256_set1_pd(-1.0))));
}
KELCU_INLINE f8 invertible4(f8 d) {
  const __m128 lo = outside_bound4(_mm256_castps256_ps128(d.v)), hi = outside_bound4(_mm256_extractf128_ps(d.v, 1));
  return {_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1)};
}
// Within each half: r[c] = (r0[c], r1[c], r2[c], r3[c]).
KELCU_INLINE void transpose(f8* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v), t1 = _mm256_unpacklo_ps(r[2].v, r[3].v);
  const __m256 t2 = _mm256_unpackhi_ps(r[0].v, r[1].v), t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
  r[0].v = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
  r[1].v = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
  r[2].v = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
  r[3].v = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
// A row holds elements k..k+3 of matrices l and l + 4.
template <int NN>
KELCU_INLINE void load_row(const float* p, int l, int k, f8& r) {
  r.v =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + NN * l + k)), _mm_loadu_ps(p + NN * (l + 4) + k), 1);
}
template <int NN>
KELCU_INLINE void store_row(float* p, int l, int k, f8 r) {
  _mm_storeu_ps(p + NN * l + k, _mm256_castps256_ps128(r.v));
  _mm_storeu_ps(p + NN * (l + 4) + k, _mm256_extractf128_ps(r.v, 1));
}

KELCU_SIMD_FLATTEN std::size_t det_blocks4(const float* p, std::size_t n, float* out) {
  return blocks<4, f8>(p, n, out);
}
KELCU_SIMD_FLATTEN std::size_t det_blocks4(const double* p, std::size_t n, double* out) {
  return blocks<4, d4>(p, n, out);
}
KELCU_SIMD_FLATTEN std::size_t inverse_blocks4(const float* p, std::size_t n, float* out) {
  return inverse_blocks<4, f8>(p, n, out);
}
KELCU_SIMD_FLATTEN std::size_t inverse_blocks4(const double* p, std::size_t n, double* out) {
  return inverse_blocks<4, d4>(p, n, out);
}
}  // namespace avx
KELCU_SIMD_END
#undef KELCU_INLINE
#define KELCU_INLINE inline __attribute__((always_inline))

#endif

// The whole blocks on the lanes (4 x 4 on AVX where the processor has it),
// the rest one matrix at a time; with the level capped at scalar, all of
// them one at a time. Out is T for determinants, the matrix for
// inverses.
template <class T>
T* raw(T* out) {
  return out;
}
template <class T, int N>
T* raw(cumat_t<T, N>* out) {
  return out->data();
}
template <class T, int N, class Out>
void each(const cumat_t<T, N>* m, std::size_t n, Out* out) {
  constexpr bool inverse = !std::is_same<Out, T>::value;
  std::size_t k = 0;
#ifdef KELCU_DETS_LANES
  if constexpr (N >= 3) {
    if (n == 0) return;
    const host_simd level = detail::simd_level(detail::simd_path::dets);
    const T* p = m[0].data();
    T* q = raw(out);
    if (level >= host_simd::sse2) {
      if constexpr (inverse && N == 4)
        k = level >= host_simd::avx ? avx::inverse_blocks4(p, n, q) : sse::inverse_blocks<4>(p, n, q);
      else if constexpr (inverse)
        k = sse::inverse_blocks<3>(p, n, q);
      else if constexpr (N == 4)
        k = level >= host_simd::avx ? avx::det_blocks4(p, n, q) : sse::det_blocks<4>(p, n, q);
      else
        k = sse::det_blocks<3>(p, n, q);
    }
  }
#endif
  for (; k < n; ++k) {
    if constexpr (inverse)
      out[k] = m[k].inverse();
    else
      out[k] = m[k].det();
  }
}

}  // namespace

bool dets_use_avx(bool enable) {
  return detail::set_simd_path_cap(detail::simd_path::dets, enable ? host_simd::best : host_simd::sse2) >=
         host_simd::avx;
}

void dets(const cumat2* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat2f* m, std::size_t n, float* out) { each(m, n, out); }
void dets(const cumat3* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat3f* m, std::size_t n, float* out) { each(m, n, out); }
void dets(const cumat4* m, std::size_t n, double* out) { each(m, n, out); }
void dets(const cumat4f* m, std::size_t n, float* out) { each(m, n, out); }

void inverses(const cumat2* m, std::size_t n, cumat2* out) { each(m, n, out); }
void inverses(const cumat2f* m, std::size_t n, cumat2f* out) { each(m, n, out); }
void inverses(const cumat3* m, std::size_t n, cumat3* out) { each(m, n, out); }
void inverses(const cumat3f* m, std::size_t n, cumat3f* out) { each(m, n, out); }
void inverses(const cumat4* m, std::size_t n, cumat4* out) { each(m, n, out); }
void inverses(const cumat4f* m, std::size_t n, cumat4f* out) { each(m, n, out); }

}  // namespace kelcuda
