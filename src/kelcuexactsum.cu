/// @file kelcuexactsum.cu
/// Exact sums of device and host buffers.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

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

template <typename T>
__global__ void dbuff_sum_exact_kf(const T* dbuff, long long N, exact_accumulator<T>* blocks) {
  using A = exact_accumulator<T>;
  KELCU_DYNAMIC_SHARED(unsigned long long, shared_words);
  A* block = reinterpret_cast<A*>(shared_words);
  if (threadIdx.x == 0) block->clear();
  __syncthreads();

  // The thread's own sum lives in local memory: two digits per element.
  A a;
  exact_thread_sum(dbuff, N, &a);
  // Integer additions: the block's digits do not depend on the order the
  // threads arrive in. Carried digits are below 2^32, so 2^31 of them fit.
  KELCU_EXACT_ROLLED
  for (int k = 0; k < A::kDigits; ++k)
    if (a.digit[k] != 0)
      atomicAdd(reinterpret_cast<unsigned long long*>(&block->digit[k]), static_cast<unsigned long long>(a.digit[k]));
  if (a.flags != 0) atomicOr(&block->flags, a.flags);
  __syncthreads();
  if (threadIdx.x == 0) {
    block->carry();
    blocks[blockIdx.x] = *block;
  }
}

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
// the value): an element adds its significand bits to its bin, with no
// shift, no sign and no branch, and the bins are folded into the digits
// once per million or so elements. The low bits of the significand (20 of
// a double's, whose other 32 go to a second bin, all 23 of a float's) are
// added with a 1 at bit kCountShift, so the low sum also counts the
// elements (for the implicit bit, the special values and -0): between two
// folds a bin takes at most kFoldEvery elements, so neither the low sum
// nor the count outgrows its field. Two sets of bins take the elements in
// turn, so that neighbours with the same exponent do not wait on each
// other's stores.
template <typename T>
struct bin_format;
template <>
struct bin_format<double> {
  static constexpr int kIdxShift = 52, kExpBits = 11;
  static constexpr int kLoBits = 20, kHiBits = 32;
  static constexpr int kCountShift = 44;                    // low sums below 2^40, counts below 2^20
  static constexpr long long kFoldEvery = (1LL << 20) - 1;  // high sums below 2^52
  static constexpr bool kSplit = true;
};
template <>
struct bin_format<float> {
  static constexpr int kIdxShift = 23, kExpBits = 8;
  static constexpr int kLoBits = 23, kHiBits = 0;
  static constexpr int kCountShift = 40;  // low sums below 2^39, counts below 2^24
  static constexpr long long kFoldEvery = 1LL << 16;
  static constexpr bool kSplit = false;
};

template <typename T>
struct bins {
  using F = bin_format<T>;
  static constexpr int kBins = 2 << F::kExpBits;
  static constexpr unsigned long long kCountOne = 1ull << F::kCountShift;
  static constexpr long long kPrefetchAhead = 2048 / sizeof(T);
  static constexpr int kSets = 2;
  // Apart, not as pairs: a compiler would update a pair as one vector,
  // which forwards from the previous store more slowly. Zero between uses.
  unsigned long long lo[kSets][kBins], hi[kSets][kBins];
  long long since_fold = 0;

  // Adds v * 2^pos units to acc's digits (v < 2^64), or takes it away.
  template <typename A>
  static void add_at(A& acc, unsigned long long v, int pos, bool neg) {
    const int k = pos >> 5, sh = pos & 31;
    const unsigned long long p[3] = {(v << sh) & 0xFFFFFFFFull, (sh ? v >> (32 - sh) : v >> 32) & 0xFFFFFFFFull,
                                     sh ? v >> (64 - sh) : 0};
    for (int j = 0; j < 3 && k + j < A::kDigits; ++j)
      acc.digit[k + j] += neg ? -static_cast<long long>(p[j]) : static_cast<long long>(p[j]);
  }

  void fold(exact_accumulator<T>& acc) {
    constexpr int kExpMax = (1 << F::kExpBits) - 1;
    constexpr int kMant = exact_accumulator<T>::format::kMantBits;
    unsigned flags = 0;
    for (int j = 0; j < kSets; ++j)
      for (int idx = 0; idx < kBins; ++idx) {
        if (lo[j][idx] == 0) continue;
        const unsigned long long count = lo[j][idx] >> F::kCountShift, l = lo[j][idx] & (kCountOne - 1), h = hi[j][idx];
        lo[j][idx] = hi[j][idx] = 0;
        const int e = idx & kExpMax;
        const bool neg = (idx >> F::kExpBits) != 0;
        flags |= exact_detail::kAddend;
        if (e == kExpMax) {
          flags |= exact_detail::kNotNegZero |
                   ((l | h) != 0 ? exact_detail::kNaN : (neg ? exact_detail::kNegInf : exact_detail::kPosInf));
          continue;
        }
        if (!neg || e != 0 || (l | h) != 0) flags |= exact_detail::kNotNegZero;
        const int pos = (e != 0 ? e : 1) - 1;
        add_at(acc, l, pos, neg);
        if (F::kSplit) add_at(acc, h, pos + F::kLoBits, neg);
        if (e != 0) add_at(acc, count, pos + kMant, neg);
      }
    acc.flags |= flags;
    acc.carry();
    since_fold = 0;
  }

  void add(exact_accumulator<T>& acc, const T* x, long long n) {
    using bits = typename exact_accumulator<T>::bits;
    constexpr bits kLoMask = (bits(1) << F::kLoBits) - 1;
    constexpr bits kHiMask = static_cast<bits>((1ull << F::kHiBits) - 1);
    for (long long i = 0; i < n;) {
      if (since_fold >= F::kFoldEvery) fold(acc);
      const long long end = i + std::min(n - i, F::kFoldEvery - since_fold);
      since_fold += end - i;
      // Eight elements (a cache line of doubles) per step. The bin's address
      // depends on the loaded value: a load that misses holds up the stores
      // behind it, so the data is fetched well ahead.
      for (; i + 8 <= end; i += 8) {
        __builtin_prefetch(x + i + kPrefetchAhead);
        for (int j = 0; j < 8; ++j) {
          bits b;
          std::memcpy(&b, x + i + j, sizeof b);
          const bits idx = b >> F::kIdxShift;
          lo[j % kSets][idx] += (b & kLoMask) | kCountOne;
          if (F::kSplit) hi[j % kSets][idx] += (b >> F::kLoBits) & kHiMask;
        }
      }
      for (; i < end; ++i) {
        bits b;
        std::memcpy(&b, x + i, sizeof b);
        const bits idx = b >> F::kIdxShift;
        lo[0][idx] += (b & kLoMask) | kCountOne;
        if (F::kSplit) hi[0][idx] += (b >> F::kLoBits) & kHiMask;
      }
    }
  }
};
// Below this many elements a task adds one element at a time: the bins'
// fold reads every bin.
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
