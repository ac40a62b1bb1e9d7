/// \file kelcu_threadpool.hpp
/// The library's one pool of persistent host threads: the host fills run
/// their chunks on it and, on the host backend, the emulated device runs
/// its blocks and its large copies on it.
#pragma once

#include <atomic>

namespace kelcuda {
namespace detail {

/// A job is a body that the calling thread and threads - 1 pool threads
/// run at once, each taking indices from the shared counter `next` until
/// it passes n; the call returns when all of them have. The counter is 64
/// bits wide so that the threads' last fetches past n cannot wrap. Pool
/// threads are made on first need and kept to the end of the program.
class thread_pool {
 public:
  using body_fn = void (*)(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n);

  static thread_pool& get();
  /// Hardware threads, at least 1.
  static unsigned hardware_threads();

  /// Waits while another job runs.
  void run(unsigned threads, body_fn body, void* ctx, unsigned long long n);
  /// As run, unless another job holds the pool or this thread is running
  /// a job's body (a pool thread, or the caller of one): then false, and
  /// nothing ran.
  bool try_run(unsigned threads, body_fn body, void* ctx, unsigned long long n);

  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

 private:
  thread_pool();
  ~thread_pool();
  struct impl;
  impl* impl_ = nullptr;
};

}  // namespace detail
}  // namespace kelcuda
