/// @file kelcuexactsum.cu
/// Exact sums of device and host buffers.
#include <algorithm>
#include <atomic>
#include <mutex>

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

// Enough elements per thread to hide the per-thread merge, enough blocks to
// fill a large device, and never more than there are elements.
constexpr int kExactThreads = 256;
constexpr long long kExactMaxBlocks = 1024;
constexpr long long kExactPerThread = 64;

kelcu_geometry exact_geometry(long long N) {
  const long long per_block = kExactThreads * kExactPerThread;
  const long long nb = std::min(kExactMaxBlocks, (N + per_block - 1) / per_block);
  return {static_cast<int>(std::max(1LL, nb)), kExactThreads};
}

}  // namespace

template <typename T>
int dbuff_accumulate_exact(exact_accumulator<T>* acc, const T* dbuff, long long N) {
  using A = exact_accumulator<T>;
  if (acc == nullptr || N < 0 || (N >= 1 && dbuff == nullptr)) return kelcu_failure;
  if (N == 0) return kelcu_success;
  detail::call_report rc("kelcu::dbuff_sum_exact error: ");
  const kelcu_geometry g = exact_geometry(N);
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

// Adds x[0, n) to acc. Two interleaved sums: neighbours often share an
// exponent, and one sum would wait on the previous store to the same digit.
template <typename T>
void add_range(exact_accumulator<T>& acc, const T* x, long long n) {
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
    for (unsigned long long t; (t = next.fetch_add(1)) < n;) {
      const long long first = static_cast<long long>(t) * kHostTask;
      add_range(mine, job->x + first, std::min(kHostTask, job->N - first));
    }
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
