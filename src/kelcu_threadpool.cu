#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kelcu_threadpool.hpp"

namespace kelcuda {
namespace detail {

namespace {
thread_local bool t_in_job = false;
}

struct thread_pool::impl {
  struct job {
    body_fn body;
    void* ctx;
    unsigned long long n;
  };

  std::mutex job_mu, mu;
  std::condition_variable work_cv, done_cv;
  std::vector<std::thread> threads;
  job current{};
  std::atomic<unsigned long long> next{0};
  unsigned active = 0, pending = 0;
  unsigned long long generation = 0;
  bool stop = false;

  // Caller holds job_mu.
  void run_locked(unsigned participants, body_fn body, void* ctx, unsigned long long n) {
    const unsigned helpers = participants > 1 ? participants - 1 : 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      while (threads.size() < helpers) {
        const unsigned id = static_cast<unsigned>(threads.size());
        threads.emplace_back([this, id] { worker(id); });
      }
      current = job{body, ctx, n};
      next.store(0);
      active = pending = helpers;
      ++generation;
    }
    if (helpers > 0) work_cv.notify_all();
    t_in_job = true;
    body(ctx, next, n);
    t_in_job = false;
    std::unique_lock<std::mutex> lk(mu);
    done_cv.wait(lk, [this] { return pending == 0; });
  }

  void worker(unsigned id) {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      if (id >= active) continue;  // a smaller job: this thread sits it out
      const job j = current;
      lk.unlock();
      t_in_job = true;
      j.body(j.ctx, next, j.n);
      t_in_job = false;
      lk.lock();
      if (--pending == 0) done_cv.notify_one();
    }
  }
};

thread_pool& thread_pool::get() {
  static thread_pool p;
  return p;
}

thread_pool::thread_pool() : impl_(new impl) {}

thread_pool::~thread_pool() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->work_cv.notify_all();
  for (auto& t : impl_->threads) t.join();
  delete impl_;
}

unsigned thread_pool::hardware_threads() {
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

void thread_pool::run(unsigned threads, body_fn body, void* ctx, unsigned long long n) {
  std::lock_guard<std::mutex> one_job(impl_->job_mu);
  impl_->run_locked(threads, body, ctx, n);
}

bool thread_pool::try_run(unsigned threads, body_fn body, void* ctx, unsigned long long n) {
  if (t_in_job) return false;
  std::unique_lock<std::mutex> one_job(impl_->job_mu, std::try_to_lock);
  if (!one_job.owns_lock()) return false;
  impl_->run_locked(threads, body, ctx, n);
  return true;
}

}  // namespace detail
}  // namespace kelcuda
