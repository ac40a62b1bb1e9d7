#include <pthread.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelcu_threadpool.hpp"

namespace kelcuda {
namespace detail {

namespace {
thread_local bool t_in_job = false;

std::atomic<int> g_start_limit{-1};
std::atomic<unsigned> g_set_threads{0};
// 0: not measured yet (again in a child after fork).
std::atomic<unsigned> g_measured{0};
// 0: not read yet; kMaxThreads + 1: read, no usable value.
std::atomic<unsigned> g_env_threads{0};

thread_pool* g_pool = nullptr;

unsigned affinity_cpus() {
  // The mask may be wider than cpu_set_t on machines with many CPUs.
  for (int ncpu = CPU_SETSIZE; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(ncpu);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const unsigned n = rc == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (rc == 0 || err != EINVAL) return n;
  }
  return 0;
}

bool read_line(const std::string& path, char* buf, int size) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  const bool ok = std::fgets(buf, size, f) != nullptr;
  std::fclose(f);
  return ok;
}

// The tightest cpu.max from this process's cgroup (v2) up to the root.
unsigned cgroup_cpus() {
  std::string dir;
  if (std::FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "0::", 3) == 0) {
        dir = line + 3;
        dir.erase(dir.find_last_not_of("\n") + 1);
        break;
      }
    std::fclose(f);
  }
  if (dir == "/") dir.clear();
  unsigned best = 0;
  for (;;) {
    char text[128];
    if (read_line("/sys/fs/cgroup" + dir + "/cpu.max", text, sizeof text)) {
      const unsigned q = thread_pool::quota_cpus(text);
      if (q > 0 && (best == 0 || q < best)) best = q;
    }
    if (dir.empty()) break;
    const std::size_t slash = dir.find_last_of('/');
    dir.erase(slash == std::string::npos ? 0 : slash);
  }
  return best;
}

unsigned measure_cpus() {
  unsigned n = affinity_cpus();
  if (n == 0) n = std::thread::hardware_concurrency();
  const unsigned q = cgroup_cpus();
  if (q > 0 && (n == 0 || q < n)) n = q;
  return std::min(std::max(n, 1u), thread_pool::kMaxThreads);
}

unsigned env_threads() {
  const char* s = std::getenv("KELCUDA_THREADS");
  if (s == nullptr || *s < '0' || *s > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > thread_pool::kMaxThreads) return 0;
  return static_cast<unsigned>(v);
}

// Takes one start from the test limit; false when the limit is reached.
bool start_allowed() {
  int c = g_start_limit.load(std::memory_order_relaxed);
  for (;;) {
    if (c < 0) return true;
    if (c == 0) return false;
    if (g_start_limit.compare_exchange_weak(c, c - 1)) return true;
  }
}
// A pause in a wait loop: lets the other hardware thread of the core run.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// How long an idle pool thread watches for the next job before it sleeps,
// and a caller for its helpers before it does: waking a sleeping thread
// costs tens of microseconds (more on virtual machines), more than many
// jobs' whole work, and jobs often come one right after another.
constexpr auto kSpin = std::chrono::microseconds(200);

// After kPause of it the watching thread yields between looks, so that on
// a busy machine it does not hold a CPU another thread could use.
constexpr auto kPause = std::chrono::microseconds(20);

// True as soon as done() is, false when kSpin passed first.
template <typename Pred>
bool spin_until(Pred done) {
  const auto start = std::chrono::steady_clock::now();
  bool yielding = false;
  for (unsigned k = 1;; ++k) {
    if (done()) return true;
    if (yielding)
      std::this_thread::yield();
    else
      cpu_relax();
    if ((k & 63) == 0 || yielding) {
      const auto t = std::chrono::steady_clock::now() - start;
      if (t >= kSpin) return false;
      yielding = t >= kPause;
    }
  }
}

// Sleeps while w holds v (or until woken); may return early.
void word_wait(std::atomic<std::uint32_t>& w, std::uint32_t v) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
#else
  if (w.load() == v) std::this_thread::sleep_for(std::chrono::microseconds(100));
#endif
}
// Wakes every thread sleeping in word_wait on w.
void word_wake_all(std::atomic<std::uint32_t>& w) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
  (void)w;
#endif
}

}  // namespace

struct thread_pool::impl {
  struct job {
    body_fn body;
    void* ctx;
    unsigned long long n;
  };

  std::mutex job_mu, mu;
  std::condition_variable done_cv;
  std::vector<std::thread> threads;
  std::atomic<unsigned long long> next{0};
  // An idle pool thread sleeps on its own word, without a lock (waking
  // threads through one makes each wait for the others to pass it), and a
  // job wakes only the sleeping threads it may use.
  struct sleep_slot {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> asleep{false};
    void wake() {
      word.fetch_add(1);
      word_wake_all(word);
    }
  };
  std::vector<std::unique_ptr<sleep_slot>> slots;  // one per thread; changed with job_mu held
  // The number of the current job, which the threads watching for work
  // read without a lock.
  std::atomic<unsigned long long> seq{0};
  // Pool threads join a job through the gate while it is open: the job's
  // number (low 32 bits) above kOpen, the threads in it below. The caller
  // closes it when its own share is done and waits only for the threads
  // that joined: a thread that wakes late, or was descheduled before it
  // joined, leaves the job alone. A thread reads the job only once it has
  // joined, so the caller changes current and active only when no thread
  // is in the gate.
  static constexpr unsigned long long kOpen = 1ull << 31, kJoined = kOpen - 1;
  std::atomic<unsigned long long> gate{0};
  job current{};
  unsigned active = 0;  // pool threads that take part
  // The gate's job number of job s, in place.
  static unsigned long long gate_job(unsigned long long s) { return s << 32; }
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  // The parent's pool, kept reachable in a child after fork: its threads
  // do not exist here, so nothing of it may be joined or destroyed.
  impl* abandoned = nullptr;

  // Caller holds mu.
  bool start_thread() {
    if (!start_allowed()) return false;
    const unsigned id = static_cast<unsigned>(threads.size());
    try {
      slots.push_back(std::make_unique<sleep_slot>());
      sleep_slot* slot = slots.back().get();
      threads.emplace_back([this, id, slot] { worker(id, *slot); });
    } catch (...) {  // no thread, no entry: the job runs without it
      if (slots.size() > threads.size()) slots.pop_back();
      return false;
    }
    return true;
  }

  // Keeps the first exception and lets nobody take further indices.
  void fail(std::exception_ptr e, unsigned long long n) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!error) error = e;
    }
    unsigned long long v = next.load();
    while (v < n && !next.compare_exchange_weak(v, n)) {
    }
  }

  void run_body(const job& j) {
    t_in_job = true;
    try {
      j.body(j.ctx, next, j.n);
    } catch (...) {
      fail(std::current_exception(), j.n);
    }
    t_in_job = false;
  }

  // Caller holds job_mu.
  void run_locked(unsigned participants, body_fn body, void* ctx, unsigned long long n) {
    unsigned helpers = participants > 1 ? participants - 1 : 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      while (threads.size() < helpers && start_thread()) {
      }
      helpers = std::min(helpers, static_cast<unsigned>(threads.size()));
      const unsigned long long s = seq.load() + 1;
      current = job{body, ctx, n};
      active = helpers;
      next.store(0);
      gate.store(gate_job(s) | kOpen);
      error = nullptr;
      seq.store(s);
    }
    // A thread going to sleep marks itself before it looks at the job
    // (both sides sequentially consistent): it sees the job or is woken.
    for (unsigned id = 0; id < helpers; ++id)
      if (slots[id]->asleep.load()) slots[id]->wake();
    run_body(job{body, ctx, n});
    gate.fetch_and(~kOpen);
    const auto all_done = [this] { return (gate.load() & kJoined) == 0; };
    if (!spin_until(all_done)) {
      std::unique_lock<std::mutex> lk(mu);
      done_cv.wait(lk, all_done);
    }
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lk(mu);
      std::swap(e, error);
    }
    if (e) std::rethrow_exception(e);
  }

  // Joins job s while its gate is open.
  bool join(unsigned long long s) {
    unsigned long long g = gate.load();
    while ((g & ~(kOpen | kJoined)) == gate_job(s) && (g & kOpen) != 0)
      if (gate.compare_exchange_weak(g, g + 1)) return true;
    return false;
  }
  void leave_job() {
    // The caller checks the gate under mu before it sleeps.
    if (((gate.fetch_sub(1) - 1) & (kOpen | kJoined)) == 0) {  // closed, and the last one out
      std::lock_guard<std::mutex> lk(mu);
      done_cv.notify_one();
    }
  }
  void worker(unsigned id, sleep_slot& slot) {
    unsigned long long seen = 0;
    const auto changed = [&] { return stop.load() || seq.load() != seen; };
    bool watch = true;
    for (;;) {
      // Watches for a while, then sleeps until a job comes; a thread the
      // last job had no part for sleeps at once (with the memory fence of
      // the host backend on, every watching thread is one more CPU that
      // each change of page protections must interrupt).
      if (!(watch && spin_until(changed))) {
        slot.asleep.store(true);
        for (;;) {
          const std::uint32_t w = slot.word.load();
          if (changed()) break;
          word_wait(slot.word, w);
        }
        slot.asleep.store(false);
      }
      if (stop.load()) return;
      seen = seq.load();
      if (!join(seen)) continue;  // its caller is done
      watch = id < active;        // else a smaller job: this thread sits it out
      if (watch) run_body(current);
      leave_job();
    }
  }

  // No job runs (caller holds job_mu, or the pool ends).
  void join_all() {
    std::vector<std::thread> ending;
    {
      std::lock_guard<std::mutex> lk(mu);
      stop.store(true);
      ending.swap(threads);
    }
    for (auto& sl : slots) sl->wake();
    for (auto& t : ending) t.join();
    slots.clear();
    std::lock_guard<std::mutex> lk(mu);
    stop.store(false);
  }
};

thread_pool& thread_pool::get() {
  static thread_pool p;
  return p;
}

thread_pool::thread_pool() : impl_(new impl) {
  g_pool = this;
  // Nothing of the parent's pool is used in the child, so the prepare
  // step takes no lock: waiting there for a running job could deadlock
  // with another prepare handler whose lock that job's body waits on.
  pthread_atfork(nullptr, nullptr, &thread_pool::after_fork_in_child);
}

thread_pool::~thread_pool() {
  impl_->join_all();
  delete impl_;
}

void thread_pool::after_fork_in_child() {
  g_measured.store(0);
  g_env_threads.store(0);
  t_in_job = false;
  if (g_pool == nullptr) return;
  impl* fresh = new impl;
  fresh->abandoned = g_pool->impl_;
  g_pool->impl_ = fresh;
}

unsigned thread_pool::hardware_threads() {
  if (const unsigned s = g_set_threads.load(std::memory_order_relaxed)) return s;
  unsigned e = g_env_threads.load(std::memory_order_relaxed);
  if (e == 0) {
    e = env_threads();
    if (e == 0) e = kMaxThreads + 1;
    g_env_threads.store(e);
  }
  if (e <= kMaxThreads) return e;
  unsigned m = g_measured.load(std::memory_order_relaxed);
  if (m == 0) {
    m = measure_cpus();
    g_measured.store(m);
  }
  return m;
}

void thread_pool::set_threads(unsigned n) { g_set_threads.store(std::min(n, kMaxThreads)); }

unsigned thread_pool::quota_cpus(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;  // "max", or nothing usable
  char* end = nullptr;
  const unsigned long long quota = std::strtoull(text, &end, 10);
  if (*end != ' ') return 0;
  const char* p = end + 1;
  if (*p < '0' || *p > '9') return 0;
  const unsigned long long period = std::strtoull(p, &end, 10);
  if (quota == 0 || period == 0) return 0;
  const unsigned long long cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::min<unsigned long long>(cpus, kMaxThreads));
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

void thread_pool::limit_thread_starts(int n) { g_start_limit.store(n < 0 ? -1 : n); }

unsigned thread_pool::threads_started() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return static_cast<unsigned>(impl_->threads.size());
}

void thread_pool::release_threads() {
  std::lock_guard<std::mutex> one_job(impl_->job_mu);
  impl_->join_all();
}

}  // namespace detail
}  // namespace kelcuda
