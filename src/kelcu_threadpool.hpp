/// \file kelcu_threadpool.hpp
/// The library's one pool of persistent host threads: the host fills run
/// their chunks on it and, on the host backend, the emulated device runs
/// its blocks and its large copies on it.
#pragma once

#include <atomic>

namespace kelcuda {
namespace detail {

/// A job is a body that the calling thread and up to threads - 1 pool
/// threads run at once, each taking indices from the shared counter `next`
/// until it passes n. A pool thread joins while the caller is still in its
/// own run of the body; the call returns when the caller and every pool
/// thread that joined have returned, and no body of the job starts after
/// that. The counter is 64 bits wide so that the threads' last fetches
/// past n cannot wrap. Pool threads are made on first need and kept to the
/// end of the program; an idle one watches for the next job for a short
/// while before it sleeps.
///
/// A pool thread that cannot start (a thread limit) is not an error: the
/// job runs with the threads there are, at worst on the calling thread
/// alone, and a later job tries again. Bodies take indices from the shared
/// counter, so what they compute does not depend on how many ran.
///
/// An exception leaving a body, on any thread, ends the job early (the
/// other participants take no more indices), and run and try_run rethrow
/// the first one on the calling thread once every participant is done;
/// the pool stays usable.
///
/// After fork() the child's pool has no threads and fresh locks, whatever
/// the parent's was doing; the parent's threads are not touched. A child
/// forked from inside a body does not see that job end.
class thread_pool {
 public:
  using body_fn = void (*)(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n);

  static thread_pool& get();
  /// The size the pool and the emulated device use, from 1 to
  /// kMaxThreads: set_threads(n) when set, else the environment variable
  /// KELCUDA_THREADS when it holds such a number, else the CPUs this
  /// process may run on (its affinity mask, bounded by a cgroup CPU
  /// quota). Measured once, and again in a child after fork.
  static unsigned hardware_threads();
  /// n from 1 (capped at kMaxThreads) overrides the size; 0 restores it.
  static void set_threads(unsigned n);
  static constexpr unsigned kMaxThreads = 1024;

  /// Waits while another job runs.
  void run(unsigned threads, body_fn body, void* ctx, unsigned long long n);
  /// As run, unless another job holds the pool or this thread is running
  /// a job's body (a pool thread, or the caller of one): then false, and
  /// nothing ran.
  bool try_run(unsigned threads, body_fn body, void* ctx, unsigned long long n);

  /// Test controls. After n more thread starts every start fails as under
  /// a thread limit; n < 0 lifts the limit.
  static void limit_thread_starts(int n);
  /// Pool threads started and not yet released.
  unsigned threads_started();
  /// Ends the pool threads once the running job is done; the next job
  /// starts them again. Not from inside a body.
  void release_threads();
  /// CPUs granted by a cgroup cpu.max text ("max 100000", "200000
  /// 100000"): the quota over the period rounded up; 0 for no limit.
  static unsigned quota_cpus(const char* cpu_max);

  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

 private:
  thread_pool();
  ~thread_pool();
  static void after_fork_in_child();
  struct impl;
  impl* impl_ = nullptr;
};

}  // namespace detail
}  // namespace kelcuda
