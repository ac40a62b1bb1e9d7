#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "detail/kelcu_simd.hpp"
#include "kelcu_threadpool.hpp"
#include "kelcuphilox.hpp"
#include "kelcurandom1_dbuff.hpp"

// The vector path of the host fills (x86-64 host code, in both builds).
#ifdef KELCU_SIMD_X86
#define KELCU_PHILOX_AVX2 1
#endif

namespace kelcuda {
namespace random {

namespace {

using philox_detail::fill_plan;
using philox_detail::scalar_f32;
using philox_detail::scalar_f64;

// What one block gives for each fill, from its four words.
struct u32_values {
  __host__ __device__ void operator()(const philox4x32_ctr& c, unsigned int* v) const {
    for (int j = 0; j < 4; ++j) v[j] = c.v[j];
  }
};
struct uniformf_values {
  __host__ __device__ void operator()(const philox4x32_ctr& c, float* v) const {
    for (int j = 0; j < 4; ++j) v[j] = philox_to_uniformf(c.v[j]);
  }
};
struct normalf_values {
  float mean, stddev;
  __host__ __device__ void operator()(const philox4x32_ctr& c, float* v) const {
    philox_boxmullerf(c.v[0], c.v[1], &v[0], &v[1]);
    philox_boxmullerf(c.v[2], c.v[3], &v[2], &v[3]);
    for (int j = 0; j < 4; ++j) v[j] = scalar_f32::add(mean, scalar_f32::mul(stddev, v[j]));
  }
};
struct uniform_values {
  __host__ __device__ void operator()(const philox4x32_ctr& c, double* v) const {
    v[0] = philox_to_uniform(c.v[0], c.v[1]);
    v[1] = philox_to_uniform(c.v[2], c.v[3]);
  }
};
struct int_values {
  int low, high;
  __host__ __device__ void operator()(const philox4x32_ctr& c, int* v) const {
    v[0] = philox_to_int(c.v[0], c.v[1], low, high);
    v[1] = philox_to_int(c.v[2], c.v[3], low, high);
  }
};
// The kernels' integers: the span checked once per launch.
struct int_span_values {
  unsigned int low, span;
  __host__ __device__ void operator()(const philox4x32_ctr& c, int* v) const {
    v[0] = philox_detail::int_in_span(c.v[0], c.v[1], low, span);
    v[1] = philox_detail::int_in_span(c.v[2], c.v[3], low, span);
  }
};
struct constant_values {
  int x;
  __host__ __device__ void operator()(const philox4x32_ctr&, int* v) const { v[0] = v[1] = x; }
};
struct normal_values {
  double mean, stddev;
  __host__ __device__ void operator()(const philox4x32_ctr& c, double* v) const {
    philox_boxmuller(c.v[0], c.v[1], c.v[2], c.v[3], &v[0], &v[1]);
    for (int j = 0; j < 2; ++j) v[j] = scalar_f64::add(mean, scalar_f64::mul(stddev, v[j]));
  }
};

// Slots per block, words per slot, pair alignment of each kind.
struct kind {
  int slots_per_block, words_per_slot, pair;
};
constexpr kind k_words{4, 1, 1}, k_normalf{4, 1, 2}, k_pairs{2, 2, 1}, k_normal{2, 2, 2};

}  // namespace

// ------------------------------------------------------------ host fills

#ifdef KELCU_PHILOX_AVX2
KELCU_SIMD_BEGIN_AVX2
namespace philox_avx2 {

typedef float v8f __attribute__((vector_size(32)));
typedef unsigned int v8u __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v8f bc(float x) { return v8f{x, x, x, x, x, x, x, x}; }
inline __attribute__((always_inline)) v8f bc(v8f x) { return x; }

// The float policy on 8 lanes: the same constants, the same single
// roundings.
struct vec_f32 : philox_detail::scalar_f32 {
  using F = v8f;
  using U = v8u;
  static inline __attribute__((always_inline)) F splat(float a) { return bc(a); }
  template <class A, class B>
  static inline __attribute__((always_inline)) F mul(A a, B b) {
    F p = bc(a) * bc(b);
    __asm__("" : "+x"(p));  // not fused into a following addition
    return p;
  }
  template <class A, class B>
  static inline __attribute__((always_inline)) F add(A a, B b) {
    return bc(a) + bc(b);
  }
  template <class A, class B>
  static inline __attribute__((always_inline)) F sub(A a, B b) {
    return bc(a) - bc(b);
  }
  template <class A, class B, class C>
  static inline __attribute__((always_inline)) F fma(A a, B b, C c) {
    return (F)(_mm256_fmadd_ps((__m256)(bc(a)), (__m256)(bc(b)), (__m256)(bc(c))));
  }
  template <class A, class B, class C>
  static inline __attribute__((always_inline)) F fma_exact(A a, B b, C c) {
    return fma(a, b, c);
  }
  // Exact halves, one rounding in the sum: the correctly rounded value.
  static inline __attribute__((always_inline)) F u2f(U x) {
    const F hi = __builtin_convertvector((v8i)(x >> 16), v8f);
    const F lo = __builtin_convertvector((v8i)(x & 0xFFFFu), v8f);
    return hi * 65536.0f + lo;
  }
  static inline __attribute__((always_inline)) F i2f(U x) { return __builtin_convertvector((v8i)(x), v8f); }
  static inline __attribute__((always_inline)) U bits(F x) { return (U)(x); }
  static inline __attribute__((always_inline)) F from_bits(U x) { return (F)(x); }
  static inline __attribute__((always_inline)) U srai(U x, int n) { return (U)((v8i)(x) >> n); }
};

#define KELCU_PHILOX_FN inline __attribute__((always_inline))
#include "detail/kelcu_philoxmath.hpp"
#undef KELCU_PHILOX_FN

inline __attribute__((always_inline)) void mulhilo(__m256i a, __m256i m, __m256i* hi, __m256i* lo) {
  const __m256i pe = _mm256_mul_epu32(a, m);
  const __m256i po = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
  *lo = _mm256_blend_epi32(pe, _mm256_slli_epi64(po, 32), 0xAA);
  *hi = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
}

// Blocks b to b + 8 G - 1 of subsequence q (b a multiple of 8 G, so they
// differ only in the low word of their block number, which is counter word
// 2 in the host order and word 0 otherwise), word j of block b + 8 g + l
// in lane l of x[g][j]. Two groups interleave their dependent
// multiplications.
template <int G>
inline __attribute__((always_inline)) void philox_groups(unsigned long long seed, unsigned long long q,
                                                         unsigned long long b, v8u x[][4]) {
  const philox4x32_ctr base = philox_counter(q, b);
  const int lane_word = q == philox_host_order ? 2 : 0;
  __m256i c[G][4];
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 4; ++j) c[g][j] = _mm256_set1_epi32(static_cast<int>(base.v[j]));
    c[g][lane_word] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(base.v[lane_word] + 8u * g)),
                                       _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  const __m256i m0 = _mm256_set1_epi32(static_cast<int>(philox_detail::kMul0));
  const __m256i m1 = _mm256_set1_epi32(static_cast<int>(philox_detail::kMul1));
  unsigned int k0 = static_cast<unsigned int>(seed), k1 = static_cast<unsigned int>(seed >> 32);
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += philox_detail::kWeyl0;
      k1 += philox_detail::kWeyl1;
    }
    const __m256i kk0 = _mm256_set1_epi32(static_cast<int>(k0)), kk1 = _mm256_set1_epi32(static_cast<int>(k1));
    for (int g = 0; g < G; ++g) {
      __m256i hi0, lo0, hi1, lo1;
      mulhilo(c[g][0], m0, &hi0, &lo0);
      mulhilo(c[g][2], m1, &hi1, &lo1);
      c[g][0] = _mm256_xor_si256(_mm256_xor_si256(hi1, c[g][1]), kk0);
      c[g][1] = lo1;
      c[g][2] = _mm256_xor_si256(_mm256_xor_si256(hi0, c[g][3]), kk1);
      c[g][3] = lo0;
    }
  }
  for (int g = 0; g < G; ++g)
    for (int j = 0; j < 4; ++j) x[g][j] = (v8u)(c[g][j]);
}

// Lane l of x[j] to position 4 l + j: 32 values in block order. Streaming
// stores (nt) skip reading the lines first; large fills use them.
inline __attribute__((always_inline)) void store_transposed(const v8u x[4], void* dst, bool nt) {
  const __m256i a0 = (__m256i)(x[0]), a1 = (__m256i)(x[1]);
  const __m256i a2 = (__m256i)(x[2]), a3 = (__m256i)(x[3]);
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1), t1 = _mm256_unpackhi_epi32(a0, a1);
  const __m256i t2 = _mm256_unpacklo_epi32(a2, a3), t3 = _mm256_unpackhi_epi32(a2, a3);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i* d = static_cast<__m256i*>(dst);
  const __m256i o0 = _mm256_permute2x128_si256(u0, u1, 0x20), o1 = _mm256_permute2x128_si256(u2, u3, 0x20);
  const __m256i o2 = _mm256_permute2x128_si256(u0, u1, 0x31), o3 = _mm256_permute2x128_si256(u2, u3, 0x31);
  if (nt && (reinterpret_cast<std::uintptr_t>(dst) & 31) == 0) {
    _mm256_stream_si256(d + 0, o0);
    _mm256_stream_si256(d + 1, o1);
    _mm256_stream_si256(d + 2, o2);
    _mm256_stream_si256(d + 3, o3);
  } else {
    _mm256_storeu_si256(d + 0, o0);
    _mm256_storeu_si256(d + 1, o1);
    _mm256_storeu_si256(d + 2, o2);
    _mm256_storeu_si256(d + 3, o3);
  }
}

// 16 blocks (two groups of 8) of each fill into dst, their E values each.
constexpr int kGroups = 2;
void u32_group(unsigned long long seed, unsigned long long q, unsigned long long b, unsigned int* dst, bool nt) {
  v8u x[kGroups][4];
  philox_groups<kGroups>(seed, q, b, x);
  for (int g = 0; g < kGroups; ++g) store_transposed(x[g], dst + 32 * g, nt);
}
void uniformf_group(unsigned long long seed, unsigned long long q, unsigned long long b, float* dst, bool nt) {
  v8u x[kGroups][4];
  philox_groups<kGroups>(seed, q, b, x);
  for (int g = 0; g < kGroups; ++g) {
    for (int j = 0; j < 4; ++j) x[g][j] = vec_f32::bits(uniformf_core<vec_f32>(x[g][j]));
    store_transposed(x[g], dst + 32 * g, nt);
  }
}
void normalf_group(unsigned long long seed, unsigned long long q, unsigned long long b, float mean, float stddev,
                   float* dst, bool nt) {
  v8u x[kGroups][4];
  philox_groups<kGroups>(seed, q, b, x);
  for (int g = 0; g < kGroups; ++g) {
    v8f z[4];
    boxmullerf_core<vec_f32>(x[g][0], x[g][1], &z[0], &z[1]);
    boxmullerf_core<vec_f32>(x[g][2], x[g][3], &z[2], &z[3]);
    for (int j = 0; j < 4; ++j) x[g][j] = vec_f32::bits(vec_f32::add(mean, vec_f32::mul(stddev, z[j])));
    store_transposed(x[g], dst + 32 * g, nt);
  }
}
// Words only, for the fills whose transform stays scalar.
void words_group(unsigned long long seed, unsigned long long q, unsigned long long b, unsigned int* dst) {
  u32_group(seed, q, b, dst, false);
}

}  // namespace philox_avx2
KELCU_SIMD_END
#endif

namespace {

bool use_simd() { return ::kelcuda::detail::simd_allows(::kelcuda::detail::simd_path::philox, host_simd::avx2); }

// The host fills run their chunks on the library's thread pool: the
// calling thread and up to W - 1 pool threads take chunk indices from one
// counter. A fill that finds the pool busy runs on its own thread.
class fill_pool {
 public:
  static fill_pool& get() {
    static fill_pool p;
    return p;
  }
  // 0 follows the pool's size, which may change.
  void set_workers(int n) { workers_.store(n > 0 ? std::min(n, 256) : 0); }
  int workers() const {
    const int w = workers_.load();
    return w > 0 ? w : static_cast<int>(::kelcuda::detail::thread_pool::hardware_threads());
  }

  template <typename F>
  void run(long long nchunks, F& f) {
    const int W = workers();
    if (W > 1 && nchunks > 1) {
      const auto threads = static_cast<unsigned>(std::min<long long>(W, nchunks));
      if (::kelcuda::detail::thread_pool::get().try_run(threads, &take<F>, &f,
                                                        static_cast<unsigned long long>(nchunks)))
        return;
    }
    for (long long c = 0; c < nchunks; ++c) f(c);
  }

 private:
  template <typename F>
  static void take(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
    for (unsigned long long c; (c = next.fetch_add(1)) < n;) (*static_cast<F*>(ctx))(static_cast<long long>(c));
  }
  std::atomic<int> workers_{0};
};

// Blocks per chunk: a multiple of the vector group, chunks aligned to it in
// block numbers.
constexpr unsigned long long kChunkBlocks = 4096;
constexpr int kGroupBlocks = 16;  // blocks of one call of the vector path
#ifdef KELCU_PHILOX_AVX2
static_assert(kGroupBlocks == 8 * philox_avx2::kGroups, "one call of the vector path");
#endif

// Writes the values of block b that fall inside the fill.
template <int E, typename T>
inline void write_block(T* out, long long N, const fill_plan& p, unsigned long long b, const T* v) {
  for (int m = 0; m < E; ++m) {
    const unsigned long long e = philox_detail::plan_element<E>(p, b, m);
    if (e < static_cast<unsigned long long>(N)) out[e] = v[m];
  }
}

// Blocks b to be - 1 of a fill: single blocks up to a group boundary, then
// whole groups inside the fill through group(seed, b, dst) when simd is
// set (b a multiple of kGroupBlocks, writing its kGroupBlocks E values),
// then single blocks. Block numbers count from p.block0 without wrapping;
// 2^62 is a multiple of kGroupBlocks, so a group never straddles the wrap.
template <int E, typename T, typename Values, typename Group>
inline void fill_range(T* out, long long N, const fill_plan& p, unsigned long long seed, unsigned long long b,
                       unsigned long long be, const Values& values, const Group& group, bool simd) {
  T v[E];
  if (simd) {
    // Blocks wholly inside the fill.
    const unsigned long long full0 = p.block0 + (p.lead != 0 ? 1 : 0);
    const unsigned long long full1 = p.block0 + (static_cast<unsigned long long>(p.lead) + N) / E;
    for (; b < be && (b < full0 || b % kGroupBlocks != 0); ++b) {
      values(philox_block(seed, p.subsequence, b), v);
      write_block<E>(out, N, p, b, v);
    }
    // Streaming stores for fills well past the caches.
    const bool nt = static_cast<unsigned long long>(N) * sizeof(T) >= (16u << 20);
    for (; b + kGroupBlocks <= std::min(be, full1); b += kGroupBlocks)
      group(seed, p.subsequence, b, out + philox_detail::plan_element<E>(p, b, 0), nt);
#ifdef KELCU_PHILOX_AVX2
    if (nt) _mm_sfence();
#endif
  }
  for (; b < be; ++b) {
    values(philox_block(seed, p.subsequence, b), v);
    write_block<E>(out, N, p, b, v);
  }
}

// Guards, plan, chunks on the pool. simd(seed, b, dst) writes the values of
// kGroupBlocks blocks from b (a multiple of kGroupBlocks, all inside the
// fill).
// On a device buffer (the host backend's dbuff fills) every chunk runs as
// device code, which may touch device memory.
template <int E, typename T, typename Values, typename Simd>
int host_fill(T* out, long long N, philox_stream* stream, kind k, Values values, Simd simd_group,
              bool device_buffer = false) {
  if (stream == nullptr || N < 0 || (out == nullptr && N >= 1)) return kelcu_failure;
  if (N == 0) return kelcu_success;
  const fill_plan p =
      philox_detail::plan_fill(stream->offset, N, k.slots_per_block, k.words_per_slot, k.pair, stream->subsequence);
  const unsigned long long seed = stream->seed;
  const unsigned long long end = p.block0 + static_cast<unsigned long long>(p.nblocks);
  const unsigned long long base = p.block0 / kChunkBlocks * kChunkBlocks;
  const long long nchunks = static_cast<long long>((end - 1 - base) / kChunkBlocks + 1);
  const bool simd = use_simd();
  auto chunk = [&](long long c) {
    const unsigned long long b = std::max(base + static_cast<unsigned long long>(c) * kChunkBlocks, p.block0);
    const unsigned long long be = std::min(base + static_cast<unsigned long long>(c + 1) * kChunkBlocks, end);
    if (device_buffer) {
      detail::device_memory_on_host open;
      fill_range<E>(out, N, p, seed, b, be, values, simd_group, simd);
    } else {
      fill_range<E>(out, N, p, seed, b, be, values, simd_group, simd);
    }
  };
  if (nchunks == 1)
    chunk(0);
  else
    fill_pool::get().run(nchunks, chunk);
  stream->offset = p.end_offset;
  return kelcu_success;
}

// The vector path of the fills whose transform stays scalar: the words of
// a group by vector, then the scalar transform of each block.
template <int E, typename T, typename Values>
struct words_then_scalar {
  Values values;
  void operator()(unsigned long long seed, unsigned long long q, unsigned long long b, T* dst, bool) const {
#ifdef KELCU_PHILOX_AVX2
    unsigned int w[4 * kGroupBlocks];
    philox_avx2::words_group(seed, q, b, w);
    for (int l = 0; l < kGroupBlocks; ++l)
      values(philox4x32_ctr{{w[4 * l], w[4 * l + 1], w[4 * l + 2], w[4 * l + 3]}}, dst + E * l);
#else
    (void)seed, (void)q, (void)b, (void)dst;
#endif
  }
};

// The vector groups of the float fills.
struct u32_group {
  void operator()(unsigned long long seed, unsigned long long q, unsigned long long b, unsigned int* dst,
                  bool nt) const {
#ifdef KELCU_PHILOX_AVX2
    philox_avx2::u32_group(seed, q, b, dst, nt);
#else
    (void)seed, (void)q, (void)b, (void)dst, (void)nt;
#endif
  }
};
struct uniformf_group {
  void operator()(unsigned long long seed, unsigned long long q, unsigned long long b, float* dst, bool nt) const {
#ifdef KELCU_PHILOX_AVX2
    philox_avx2::uniformf_group(seed, q, b, dst, nt);
#else
    (void)seed, (void)q, (void)b, (void)dst, (void)nt;
#endif
  }
};
struct normalf_group {
  float mean, stddev;
  void operator()(unsigned long long seed, unsigned long long q, unsigned long long b, float* dst, bool nt) const {
#ifdef KELCU_PHILOX_AVX2
    philox_avx2::normalf_group(seed, q, b, mean, stddev, dst, nt);
#else
    (void)seed, (void)q, (void)b, (void)dst, (void)nt;
#endif
  }
};

// The values of B consecutive blocks, stored at once: 128-bit stores on
// a GPU where the buffer is aligned to them.
template <int EB, typename T>
struct alignas(EB * sizeof(T) < 16 ? EB * sizeof(T) : 16) block_values {
  T v[EB];
};

// The values of block i of the fill (counted from p.block0) that fall
// inside it.
template <int E, typename T, typename Values>
__device__ inline void partial_block(T* out, long long N, const fill_plan& p, unsigned long long seed, long long i,
                                     const Values& values) {
  T v[E];
  values(philox_block(seed, p.subsequence, p.block0 + static_cast<unsigned long long>(i)), v);
  KELCU_UNROLL
  for (int m = 0; m < E; ++m) {
    const unsigned long long e = philox_detail::plan_element<E>(p, p.block0 + static_cast<unsigned long long>(i), m);
    if (e < static_cast<unsigned long long>(N)) out[e] = v[m];
  }
}

// The body of every fill kernel, on both backends. A thread takes B
// consecutive blocks per step (B E values of 16 or 32 bytes), so that
// neighbouring threads write neighbouring memory. The blocks wholly inside
// the fill need no range check; their groups share one alignment, so
// either all of them are stored whole or none. The partial blocks at
// either end and the whole ones after the last group are the first
// thread's.
template <int E, int B, typename T, typename Values>
__device__ inline void fill_kernel_body(T* out, long long N, const fill_plan& p, unsigned long long seed,
                                        Values values) {
  using pack = block_values<E * B, T>;
  const long long first = p.lead != 0 ? 1 : 0;  // first whole block
  const long long last = (p.lead + N) / E;      // past the last whole block
  const long long groups = last > first ? (last - first) / B : 0;
  T* const whole = out + (first * E - p.lead);
  const long long tid = ::kelcuda::detail::global_index(), stride = ::kelcuda::detail::grid_size();
  // Block numbers as the loop's variable: the counter comes from them
  // without another 64-bit addition.
  const unsigned long long b_first = p.block0 + static_cast<unsigned long long>(first + B * tid);
  const unsigned long long b_end = p.block0 + static_cast<unsigned long long>(first + B * groups);
  const unsigned long long step = static_cast<unsigned long long>(B * stride);
  if (reinterpret_cast<std::uintptr_t>(whole) % alignof(pack) == 0) {
    pack* d = reinterpret_cast<pack*>(whole) + tid;
    KELCU_NO_UNROLL
    for (unsigned long long b = b_first; b < b_end; b += step, d += stride) {
      pack v;
      KELCU_UNROLL
      for (int k = 0; k < B; ++k) values(philox_block(seed, p.subsequence, b + k), v.v + E * k);
      *d = v;
    }
  } else {
    T* d = whole + tid * (B * E);
    KELCU_NO_UNROLL
    for (unsigned long long b = b_first; b < b_end; b += step, d += stride * (B * E)) {
      T v[B * E];
      KELCU_UNROLL
      for (int k = 0; k < B; ++k) values(philox_block(seed, p.subsequence, b + k), v + E * k);
      KELCU_UNROLL
      for (int m = 0; m < B * E; ++m) d[m] = v[m];
    }
  }
  if (tid != 0) return;
  if (first != 0) partial_block<E>(out, N, p, seed, 0, values);
  for (long long i = first + B * groups; i < p.nblocks; ++i) partial_block<E>(out, N, p, seed, i, values);
}

}  // namespace

__global__ void dbuff_philox_u32_kf(unsigned int* out, long long N, fill_plan p, unsigned long long seed) {
  fill_kernel_body<4, 1>(out, N, p, seed, u32_values{});
}
__global__ void dbuff_philox_uniformf_kf(float* out, long long N, fill_plan p, unsigned long long seed) {
  fill_kernel_body<4, 1>(out, N, p, seed, uniformf_values{});
}
__global__ void dbuff_philox_normalf_kf(float* out, long long N, float mean, float stddev, fill_plan p,
                                        unsigned long long seed) {
  fill_kernel_body<4, 1>(out, N, p, seed, normalf_values{mean, stddev});
}
__global__ void dbuff_philox_uniform_kf(double* out, long long N, fill_plan p, unsigned long long seed) {
  fill_kernel_body<2, 2>(out, N, p, seed, uniform_values{});
}
__global__ void dbuff_philox_normal_kf(double* out, long long N, double mean, double stddev, fill_plan p,
                                       unsigned long long seed) {
  fill_kernel_body<2, 2>(out, N, p, seed, normal_values{mean, stddev});
}
__global__ void dbuff_philox_int_kf(int* out, long long N, int low, int high, fill_plan p, unsigned long long seed) {
  if (low < high)
    fill_kernel_body<2, 2>(out, N, p, seed,
                           int_span_values{static_cast<unsigned int>(low),
                                           static_cast<unsigned int>(high) - static_cast<unsigned int>(low)});
  else
    fill_kernel_body<2, 2>(out, N, p, seed, constant_values{low});
}

namespace {

// Guards, plan, one launch, report. launch(geometry, plan) starts the
// kernel; where device memory is host memory, host() fills the buffer
// instead (the same values: the kernels run on the host backend's tests).
template <typename T, typename Launch, typename Host>
int device_fill(T* dbuff, long long N, philox_stream* stream, kind k, Launch launch, Host host) {
  if (stream == nullptr || N < 0 || (dbuff == nullptr && N >= 1)) return kelcu_failure;
  if (N == 0) return kelcu_success;
  detail::call_report rc("kelcu::dbuff_philox error: ");
  // N * sizeof(T) cannot wrap: a buffer of N >= 2^61 elements is no live
  // allocation, and the kernel reports it.
  if (detail::device_memory_host_addressable() && static_cast<unsigned long long>(N) < (1ull << 60) / sizeof(T) &&
      detail::device_buffer_on_host(dbuff, static_cast<std::size_t>(N) * sizeof(T))) {
    if (rc.check(cudaDeviceSynchronize())) {
      detail::device_memory_on_host open;
      if (host() != kelcu_success) rc.fail();
    }
    return rc.report() ? kelcu_success : kelcu_failure;
  }
  const fill_plan p =
      philox_detail::plan_fill(stream->offset, N, k.slots_per_block, k.words_per_slot, k.pair, stream->subsequence);
  launch(philox_detail::philox_geometry(p.nblocks), p);
  if (rc.sync()) stream->offset = p.end_offset;
  return rc.report() ? kelcu_success : kelcu_failure;
}

}  // namespace

int dbuff_philox_u32(unsigned int* dbuff, long long N, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_words,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_u32_kf, g.nblocks, g.nthreads)(dbuff, N, p, stream->seed);
      },
      [&] { return host_fill<4>(dbuff, N, stream, k_words, u32_values{}, u32_group{}, true); });
}
int dbuff_philox_uniformf(float* dbuff, long long N, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_words,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_uniformf_kf, g.nblocks, g.nthreads)(dbuff, N, p, stream->seed);
      },
      [&] { return host_fill<4>(dbuff, N, stream, k_words, uniformf_values{}, uniformf_group{}, true); });
}
int dbuff_philox_normalf(float* dbuff, long long N, float mean, float stddev, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_normalf,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_normalf_kf, g.nblocks, g.nthreads)(dbuff, N, mean, stddev, p, stream->seed);
      },
      [&] {
        return host_fill<4>(dbuff, N, stream, k_normalf, normalf_values{mean, stddev}, normalf_group{mean, stddev},
                            true);
      });
}
int dbuff_philox_uniform(double* dbuff, long long N, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_pairs,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_uniform_kf, g.nblocks, g.nthreads)(dbuff, N, p, stream->seed);
      },
      [&] {
        return host_fill<2>(dbuff, N, stream, k_pairs, uniform_values{}, words_then_scalar<2, double, uniform_values>{},
                            true);
      });
}
int dbuff_philox_normal(double* dbuff, long long N, double mean, double stddev, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_normal,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_normal_kf, g.nblocks, g.nthreads)(dbuff, N, mean, stddev, p, stream->seed);
      },
      [&] {
        return host_fill<2>(dbuff, N, stream, k_normal, normal_values{mean, stddev},
                            words_then_scalar<2, double, normal_values>{{mean, stddev}}, true);
      });
}
int dbuff_philox_int(int* dbuff, long long N, int low, int high, philox_stream* stream) {
  return device_fill(
      dbuff, N, stream, k_pairs,
      [&](kelcu_geometry g, const fill_plan& p) {
        KELCU_LAUNCH(dbuff_philox_int_kf, g.nblocks, g.nthreads)(dbuff, N, low, high, p, stream->seed);
      },
      [&] {
        return host_fill<2>(dbuff, N, stream, k_pairs, int_values{low, high},
                            words_then_scalar<2, int, int_values>{{low, high}}, true);
      });
}

int hbuff_philox_u32(unsigned int* buffer, long long N, philox_stream* stream) {
  return host_fill<4>(buffer, N, stream, k_words, u32_values{}, u32_group{});
}
int hbuff_philox_uniformf(float* buffer, long long N, philox_stream* stream) {
  return host_fill<4>(buffer, N, stream, k_words, uniformf_values{}, uniformf_group{});
}
int hbuff_philox_normalf(float* buffer, long long N, float mean, float stddev, philox_stream* stream) {
  return host_fill<4>(buffer, N, stream, k_normalf, normalf_values{mean, stddev}, normalf_group{mean, stddev});
}
int hbuff_philox_uniform(double* buffer, long long N, philox_stream* stream) {
  return host_fill<2>(buffer, N, stream, k_pairs, uniform_values{}, words_then_scalar<2, double, uniform_values>{});
}
int hbuff_philox_normal(double* buffer, long long N, double mean, double stddev, philox_stream* stream) {
  return host_fill<2>(buffer, N, stream, k_normal, normal_values{mean, stddev},
                      words_then_scalar<2, double, normal_values>{{mean, stddev}});
}
int hbuff_philox_int(int* buffer, long long N, int low, int high, philox_stream* stream) {
  return host_fill<2>(buffer, N, stream, k_pairs, int_values{low, high},
                      words_then_scalar<2, int, int_values>{{low, high}});
}

void philox_detail::host_pool_run(long long nchunks, void (*fn)(void*, long long), void* ctx) {
  auto f = [&](long long c) { fn(ctx, c); };
  fill_pool::get().run(nchunks, f);
}

void hbuff_philox_set_workers(int n) { fill_pool::get().set_workers(n); }
int hbuff_philox_workers() { return fill_pool::get().workers(); }

bool hbuff_philox_use_simd(bool enable) {
  ::kelcuda::detail::set_simd_path_cap(::kelcuda::detail::simd_path::philox,
                                       enable ? host_simd::best : host_simd::scalar);
  return use_simd();
}

// ------------------------------------------------------------ self-test

namespace {

// chi^2 / dof of the pairs (x[i], x[i + lag]) on a 64 x 64 grid.
double pair_chi2(const std::vector<float>& x, int lag) {
  std::vector<long long> cells(64 * 64, 0);
  const long long n = static_cast<long long>(x.size()) - lag;
  auto cell = [](float u) {
    int c = static_cast<int>(u * 64.0f);
    return c < 0 ? 0 : (c > 63 ? 63 : c);
  };
  for (long long i = 0; i < n; ++i) ++cells[cell(x[i]) * 64 + cell(x[i + lag])];
  const double expected = static_cast<double>(n) / (64 * 64);
  double chi2 = 0;
  for (long long c : cells) chi2 += (c - expected) * (c - expected) / expected;
  return chi2 / (64 * 64 - 1);
}

}  // namespace

void test_philox_pairs() {
  const int N = 1 << 20;
  std::vector<float> a(N, 0.0f), b(N, 0.0f);
  float* d = nullptr;
  bool ok = cudaMalloc(&d, sizeof(float) * N) == cudaSuccess;
  if (ok) {
    xs64ss_state s(1u);
    ok = dbuff_randf(d, N, &s) == kelcu_success &&
         cudaMemcpy(a.data(), d, sizeof(float) * N, cudaMemcpyDeviceToHost) == cudaSuccess;
    philox_stream ps{1ull, 0ull};
    ok = ok && dbuff_philox_uniformf(d, N, &ps) == kelcu_success &&
         cudaMemcpy(b.data(), d, sizeof(float) * N, cudaMemcpyDeviceToHost) == cudaSuccess;
    cudaFree(d);
  }
  cudaGetLastError();
  std::printf("Adjacent-pair chi-square of uniform floats, 64 x 64 cells, N=%d (chi2/dof, about 1 when uniform):\n", N);
  for (int lag = 1; lag <= 2; ++lag) {
    if (ok)
      std::printf("\tlag %d: dbuff_randf %.2f, dbuff_philox_uniformf %.2f\n", lag, pair_chi2(a, lag),
                  pair_chi2(b, lag));
    else
      std::printf("\tlag %d: no device\n", lag);
  }
}

}  // namespace random
}  // namespace kelcuda
