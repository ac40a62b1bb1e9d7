/// @file kelcuexactsum.cu
/// Exact sums of device and host buffers.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "detail/kelcu_simd.hpp"
#include "kelcu_threadpool.hpp"
#include "kelcuexactsum.hpp"

namespace kelcuda {

namespace {

// Flags of a run of n >= 1 addends, from the OR of every addend's bits with
// the sign flipped (zero only when all were -0).
inline unsigned run_flags(unsigned long long others) {
  return exact_detail::kAddend | (others != 0 ? exact_detail::kNotNegZero : 0u);
}

}  // namespace

namespace {

// One wave of resident blocks (8 blocks of 256 threads fill an SM at the
// kernel's 32 registers), fewer when there are not 64 elements per thread:
// a partial second wave would double the time of the last blocks.
constexpr int kExactThreads = 256;
constexpr int kExactBlocksPerSM = 8;
constexpr long long kExactPerThread = 64;

kelcu_geometry exact_geometry(long long N, int sms) {
  const long long per_block = kExactThreads * kExactPerThread;
  const long long nb = std::min<long long>(1LL * kExactBlocksPerSM * sms, (N + per_block - 1) / per_block);
  return {static_cast<int>(std::max(1LL, nb)), kExactThreads};
}

}  // namespace

template <typename T>
int dbuff_accumulate_exact(exact_accumulator<T>* acc, const T* dbuff, long long N) {
  using A = exact_accumulator<T>;
  if (acc == nullptr || N < 0 || (N >= 1 && dbuff == nullptr)) return kelcu_failure;
  if (N == 0) return kelcu_success;
  detail::call_report rc("kelcu::dbuff_sum_exact error: ");
  int dev = 0, sms = 0;
  if (!rc.check(cudaGetDevice(&dev)) || !rc.check(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev))) {
    rc.report();
    return kelcu_failure;
  }
  const kelcu_geometry g = exact_geometry(N, sms);
  detail::scratch<A> blocks;
  A sum;
  if (blocks.allocate(static_cast<std::size_t>(g.nblocks), rc)) {
    KELCU_LAUNCH(dbuff_sum_exact_kf<T>, g.nblocks, g.nthreads, sizeof(A))(dbuff, N, blocks.device());
    if (rc.sync() && blocks.to_host(static_cast<std::size_t>(g.nblocks), rc))
      for (int b = 0; b < g.nblocks; ++b) sum.merge(blocks.host()[b]);
  }
  if (!rc.report()) return kelcu_failure;
  acc->merge(sum);
  return kelcu_success;
}

template <typename T>
T dbuff_sum_exact(const T* dbuff, long long N) {
  exact_accumulator<T> acc;
  if (dbuff == nullptr || N < 1 || dbuff_accumulate_exact(&acc, dbuff, N) != kelcu_success) return T(0);
  return acc.round();
}

namespace {

// Adds x[0, n) to acc one element at a time, for short runs. Two
// interleaved sums: neighbours often share an exponent, and one sum would
// wait on the previous store to the same digit.
template <typename T>
void add_short(exact_accumulator<T>& acc, const T* x, long long n) {
  using A = exact_accumulator<T>;
  using bits = typename A::bits;
  if (n <= 0) return;
  A a[2];
  bits others = 0;
  constexpr long long kBlock = 2LL * (A::format::kCarryEvery - 1);
  for (long long i = 0; i < n;) {
    const long long end = i + std::min(n - i, kBlock);
    for (; i + 1 < end; i += 2) {
      bits b0, b1;
      std::memcpy(&b0, x + i, sizeof b0);
      std::memcpy(&b1, x + i + 1, sizeof b1);
      others |= (b0 ^ A::sign_bit()) | (b1 ^ A::sign_bit());
      if (!a[0].add_finite(b0)) a[0].add_special(b0);
      if (!a[1].add_finite(b1)) a[1].add_special(b1);
    }
    if (i < end) {
      bits b;
      std::memcpy(&b, x + i, sizeof b);
      others |= b ^ A::sign_bit();
      if (!a[0].add_finite(b)) a[0].add_special(b);
      ++i;
    }
    a[0].carry();
    a[1].carry();
  }
  a[0].flags |= run_flags(others);
  a[0].merge(a[1]);
  acc.merge(a[0]);
}

// Long runs go through bins indexed by sign and exponent (the top bits of
// the value): an element adds its whole significand, implicit bit included,
// to its bin in one 64-bit addition, with no shift, no sign and no branch,
// and the bins are folded into the digits every kFoldEvery elements. Eight
// sets of bins take the elements in turn, so that neighbours with the same
// exponent do not wait on each other's stores; a double's bin takes at most
// kFoldEvery / 8 = 2048 significands below 2^53 between folds, which stays
// below 2^64. Zeros, subnormals, infinities and NaNs (exponent field 0 or
// all ones) land in bins of their own that are only looked at: a chunk that
// touched one is added again for those elements, one at a time. The AND and
// OR of the elements bound the exponents seen, so a fold reads only the
// bins between them.
template <typename T>
struct bin_format;
template <>
struct bin_format<double> {
  static constexpr int kExpBits = 11;
  static constexpr long long kFoldEvery = 8 * 2048;  // 2048 * (2^53 - 1) < 2^64
};
template <>
struct bin_format<float> {
  static constexpr int kExpBits = 8;
  static constexpr long long kFoldEvery = 1LL << 40;  // significands below 2^24
};

// The AND and OR of the elements, 64 bytes at a time (SSE2 is part of the
// x86-64 baseline, so this form is not switched).
struct and_or {
#ifdef KELCU_SIMD_X86
  __m128i a = _mm_set1_epi64x(-1), o = _mm_setzero_si128();
  void line(const void* p) {
    const auto* q = static_cast<const __m128i*>(p);
    const __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1), v2 = _mm_loadu_si128(q + 2),
                  v3 = _mm_loadu_si128(q + 3);
    a = _mm_and_si128(a, _mm_and_si128(_mm_and_si128(v0, v1), _mm_and_si128(v2, v3)));
    o = _mm_or_si128(o, _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)));
  }
  template <typename B>
  void into(B& to_and, B& to_or) const {
    alignas(16) B la[16 / sizeof(B)], lo[16 / sizeof(B)];
    _mm_store_si128(reinterpret_cast<__m128i*>(la), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), o);
    for (std::size_t j = 0; j < 16 / sizeof(B); ++j) {
      to_and &= la[j];
      to_or |= lo[j];
    }
  }
#else
  unsigned long long a = ~0ull, o = 0;
  void line(const void* p) {
    for (int j = 0; j < 8; ++j) {
      unsigned long long w;
      std::memcpy(&w, static_cast<const char*>(p) + 8 * j, sizeof w);
      a &= w;
      o |= w;
    }
  }
  template <typename B>
  void into(B& to_and, B& to_or) const {
    for (std::size_t j = 0; j < 8 / sizeof(B); ++j) {
      to_and &= static_cast<B>(a >> (8 * sizeof(B) * j));
      to_or |= static_cast<B>(o >> (8 * sizeof(B) * j));
    }
  }
#endif
};

// Adds n elements (a multiple of 64 bytes) to the sets of bins (kSets
// sets kStride apart), each one's whole significand to the bin of its sign
// and exponent.
template <typename T, int kSets, int kStride, typename bits, typename Seen>
__attribute__((always_inline)) inline void add_lines(unsigned long long* bin, const bits* flip, const T* x, long long n,
                                                     bits& seen_and, bits& seen_or) {
  constexpr int kMant = exact_accumulator<T>::format::kMantBits, kLine = 64 / sizeof(T);
  constexpr long long kPrefetchAhead = 2048 / sizeof(T);
  Seen seen;
  // The bin's address depends on the loaded value: a load that misses
  // holds up the stores behind it, so the data is fetched well ahead.
  for (long long c = 0; c < n; c += kLine) {
    __builtin_prefetch(x + c + kPrefetchAhead);
    seen.line(x + c);
    for (int j = 0; j < kLine; ++j) {
      bits b;
      std::memcpy(&b, x + c + j, sizeof b);
      const bits idx = b >> kMant;
      bin[(j % kSets) * kStride + idx] += b ^ flip[idx];
    }
  }
  seen.into(seen_and, seen_or);
}

#ifdef KELCU_SIMD_X86
// The AND and OR in 32-byte vectors where the CPU has them.
#define KELCU_EXACT_AVX2 1
KELCU_SIMD_BEGIN_AVX2
struct and_or_avx2 {
  __m256i a, o;
  and_or_avx2() : a(_mm256_set1_epi64x(-1)), o(_mm256_setzero_si256()) {}
  void line(const void* p) {
    const auto* q = static_cast<const __m256i*>(p);
    const __m256i v0 = _mm256_loadu_si256(q), v1 = _mm256_loadu_si256(q + 1);
    a = _mm256_and_si256(a, _mm256_and_si256(v0, v1));
    o = _mm256_or_si256(o, _mm256_or_si256(v0, v1));
  }
  template <typename B>
  void into(B& to_and, B& to_or) const {
    alignas(32) B la[32 / sizeof(B)], lo[32 / sizeof(B)];
    _mm256_store_si256(reinterpret_cast<__m256i*>(la), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lo), o);
    for (std::size_t j = 0; j < 32 / sizeof(B); ++j) {
      to_and &= la[j];
      to_or |= lo[j];
    }
  }
};
template <typename T, int kSets, int kStride, typename bits>
void add_lines_avx2(unsigned long long* bin, const bits* flip, const T* x, long long n, bits& seen_and, bits& seen_or) {
  add_lines<T, kSets, kStride, bits, and_or_avx2>(bin, flip, x, n, seen_and, seen_or);
}
KELCU_SIMD_END
#endif

// For each sign and exponent, the bits that turn an element of them into
// its significand with the implicit bit: one XOR, whatever the exponent.
template <typename T>
struct flips {
  using bits = typename exact_accumulator<T>::bits;
  static constexpr int kMant = exact_accumulator<T>::format::kMantBits;
  bits v[2 << bin_format<T>::kExpBits];
  flips() {
    for (int i = 0; i < (2 << bin_format<T>::kExpBits); ++i)
      v[i] = (static_cast<bits>(i) << kMant) ^ (bits(1) << kMant);
  }
};
template <typename T>
const flips<T>& flip_table() {
  static const flips<T> t;
  return t;
}

template <typename T>
struct bins {
  using F = bin_format<T>;
  using A = exact_accumulator<T>;
  using bits = typename A::bits;
  static constexpr int kMant = A::format::kMantBits;
  static constexpr int kExpMax = (1 << F::kExpBits) - 1;
  static constexpr int kBins = 2 << F::kExpBits;
  static constexpr int kSets = 8;
  // Sets apart by a whole number of bins plus a cache line, so that the
  // same bin of two sets does not alias in the store buffer (4 KiB).
  static constexpr int kStride = kBins + 64 / 8;
  static constexpr long long kChunk = 512;

  void lines(const T* x, long long n, bool avx2) {
#ifdef KELCU_EXACT_AVX2
    if (avx2) return add_lines_avx2<T, kSets, kStride, bits>(bin, flip_table<T>().v, x, n, seen_and, seen_or);
#endif
    (void)avx2;
    add_lines<T, kSets, kStride, bits, and_or>(bin, flip_table<T>().v, x, n, seen_and, seen_or);
  }
  // Zero between uses.
  unsigned long long bin[kSets * kStride];
  long long since_fold = 0;
  bits seen_and = ~bits(0), seen_or = 0;  // of the elements since the last fold

  // Adds v * 2^pos units to acc's digits (v < 2^67), or takes it away.
  static void add_at(A& acc, unsigned __int128 v, int pos, bool neg) {
    const int k = pos >> 5, sh = pos & 31;
    v <<= sh;
    for (int j = 0; j < 4 && k + j < A::kDigits; ++j, v >>= 32) {
      const long long p = static_cast<long long>(static_cast<unsigned long long>(v) & 0xFFFFFFFFull);
      acc.digit[k + j] += neg ? -p : p;
    }
  }

  void fold(A& acc) {
    acc.carry();  // room for the additions below
    bool any = false;
    if (since_fold != 0) {
      const int lo_e = static_cast<int>(seen_and >> kMant) & kExpMax;
      const int hi_e = static_cast<int>(seen_or >> kMant) & kExpMax;
      const bool pos_seen = (seen_and >> (8 * sizeof(bits) - 1)) == 0,
                 neg_seen = (seen_or >> (8 * sizeof(bits) - 1)) != 0;
      for (int sgn = 0; sgn < 2; ++sgn) {
        if (!(sgn ? neg_seen : pos_seen)) continue;
        for (int e = std::max(lo_e, 1); e <= std::min(hi_e, kExpMax - 1); ++e) {
          const int idx = (sgn << F::kExpBits) | e;
          unsigned __int128 v = 0;
          for (int j = 0; j < kSets; ++j) {
            v += bin[j * kStride + idx];
            bin[j * kStride + idx] = 0;
          }
          if (v == 0) continue;
          any = true;
          add_at(acc, v, e - 1, sgn != 0);
        }
      }
    }
    if (any) acc.flags |= exact_detail::kAddend | exact_detail::kNotNegZero;
    acc.carry();
    since_fold = 0;
    seen_and = ~bits(0);
    seen_or = 0;
  }

  // Whether a bin of the special exponents (0 and all ones) took an
  // element; those bins are cleared.
  bool took_special() {
    unsigned long long t = 0;
    constexpr int kSpecial[4] = {0, kExpMax, 1 << F::kExpBits, (1 << F::kExpBits) | kExpMax};
    for (int j = 0; j < kSets; ++j)
      for (int idx : kSpecial) {
        t |= bin[j * kStride + idx];
        bin[j * kStride + idx] = 0;
      }
    return t != 0;
  }

  void add(A& acc, const T* x, long long n) {
    const bool avx2 = detail::simd_allows(detail::simd_path::exact_sum, host_simd::avx2);
    long long i = 0;
    for (; i + 16 <= n;) {
      if (since_fold + kChunk > F::kFoldEvery) fold(acc);
      const long long len = std::min(kChunk, (n - i) & ~15LL), end = i + len;
      since_fold += len;
      lines(x + i, len, avx2);
      if (took_special())
        for (long long c = i; c < end; ++c) {
          bits b;
          std::memcpy(&b, x + c, sizeof b);
          const int e = static_cast<int>(b >> kMant) & kExpMax;
          if (e == 0 || e == kExpMax) acc.add(x[c]);
        }
      i = end;
    }
    for (; i < n; ++i) acc.add(x[i]);
  }
};
// Below this many elements a task adds one element at a time: a fold reads
// the bins of every exponent between the least and the largest seen.
constexpr long long kBinsFrom = 1LL << 13;

// Each thread keeps its bins (zero between calls) for the next call.
template <typename T>
bins<T>* thread_bins() {
  thread_local std::unique_ptr<bins<T>> b(new (std::nothrow) bins<T>());
  return b.get();
}

// Elements per task of the pool: workers take tasks from one counter, each
// keeps its own sum, and the sums are merged at the end. Integer sums do
// not depend on who took which task.
constexpr long long kHostTask = 1LL << 15;

template <typename T>
struct host_job {
  const T* x;
  long long N;
  std::mutex m;
  exact_accumulator<T> total;

  static void body(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
    auto* job = static_cast<host_job*>(ctx);
    exact_accumulator<T> mine;
    bins<T>* b = job->N >= kBinsFrom ? thread_bins<T>() : nullptr;
    for (unsigned long long t; (t = next.fetch_add(1)) < n;) {
      const long long first = static_cast<long long>(t) * kHostTask, len = std::min(kHostTask, job->N - first);
      if (b != nullptr && len >= kBinsFrom)
        b->add(mine, job->x + first, len);
      else
        add_short(mine, job->x + first, len);
    }
    if (b != nullptr) b->fold(mine);
    std::lock_guard<std::mutex> lock(job->m);
    job->total.merge(mine);
  }
};

}  // namespace

template <typename T>
int hbuff_accumulate_exact(exact_accumulator<T>* acc, const T* buffer, long long N) {
  if (acc == nullptr || N < 0 || (N >= 1 && buffer == nullptr)) return kelcu_failure;
  if (N == 0) return kelcu_success;
  host_job<T> job{buffer, N, {}, {}};
  const unsigned long long tasks = static_cast<unsigned long long>((N + kHostTask - 1) / kHostTask);
  const unsigned W = detail::thread_pool::hardware_threads();
  const unsigned threads = static_cast<unsigned>(std::min<unsigned long long>(W, tasks));
  if (threads <= 1 || !detail::thread_pool::get().try_run(threads, &host_job<T>::body, &job, tasks)) {
    std::atomic<unsigned long long> next{0};
    host_job<T>::body(&job, next, tasks);
  }
  acc->merge(job.total);
  return kelcu_success;
}

template <typename T>
T hbuff_sum_exact(const T* buffer, long long N) {
  exact_accumulator<T> acc;
  if (buffer == nullptr || N < 1 || hbuff_accumulate_exact(&acc, buffer, N) != kelcu_success) return T(0);
  return acc.round();
}

#define KELCU_EXACT_INSTANTIATE(T)                                                    \
  template int dbuff_accumulate_exact<T>(exact_accumulator<T>*, const T*, long long); \
  template T dbuff_sum_exact<T>(const T*, long long);                                 \
  template int hbuff_accumulate_exact<T>(exact_accumulator<T>*, const T*, long long); \
  template T hbuff_sum_exact<T>(const T*, long long);                                 \
  template __global__ void dbuff_sum_exact_kf<T>(const T*, long long, exact_accumulator<T>*);
KELCU_EXACT_INSTANTIATE(float)
KELCU_EXACT_INSTANTIATE(double)
#undef KELCU_EXACT_INSTANTIATE

}  // namespace kelcuda
