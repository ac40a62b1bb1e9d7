#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelcu_cputhreading.hpp"
#include "kelcu_testutil.hpp"
#include "kelcu_threadpool.hpp"
#include "kelcuphilox.hpp"

namespace {

namespace r = kelcuda::random;
using kelcuda::detail::thread_pool;
using r::philox_stream;

#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#else
constexpr bool kTsan = false;
#endif

// Runs f in a forked child and returns its exit status, or -1 when it has
// not ended within the deadline (it is killed then), so a hang fails.
template <typename F>
int in_child(F f, bool clean_exit) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    const int rc = f();
    if (clean_exit) std::exit(rc);  // static destructors run: the child's pool joins its own threads
    _exit(rc);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every participant of a job arrives before any takes an index, so a job
// shows how many threads really ran it; each index is counted.
struct meeting {
  explicit meeting(unsigned long long n) : counts(n) {}
  std::atomic<unsigned> arrived{0};
  unsigned want = 1;
  std::vector<std::atomic<int>> counts;

  void meet() {
    arrived.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  static void body(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
    meeting& m = *static_cast<meeting*>(ctx);
    m.meet();
    for (unsigned long long k; (k = next.fetch_add(1)) < n;) m.counts[k].fetch_add(1);
  }
  bool each_once() const {
    for (const auto& c : counts)
      if (c.load() != 1) return false;
    return true;
  }
};

constexpr float kMeanF = 0.5f, kSdF = 2.0f;
constexpr double kMean = -1.0, kSd = 3.0;
constexpr int kLow = -7, kHigh = 1000;

// The Philox fills at offset 0, with their per-index draws as reference.
struct fill_case {
  const char* name;
  std::size_t elem;
  int (*host)(void* buf, long long n, philox_stream* s);
  int (*device)(void* buf, long long n, philox_stream* s);
  void (*draw)(unsigned long long seed, unsigned long long i, void* out);
};

template <typename T>
void put(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}

const fill_case kFills[] = {
    {"u32", 4,
     [](void* b, long long n, philox_stream* s) { return r::hbuff_philox_u32(static_cast<unsigned*>(b), n, s); },
     [](void* b, long long n, philox_stream* s) { return r::dbuff_philox_u32(static_cast<unsigned*>(b), n, s); },
     [](unsigned long long seed, unsigned long long i, void* o) { put(o, r::philox_word(seed, i)); }},
    {"uniformf", 4,
     [](void* b, long long n, philox_stream* s) { return r::hbuff_philox_uniformf(static_cast<float*>(b), n, s); },
     [](void* b, long long n, philox_stream* s) { return r::dbuff_philox_uniformf(static_cast<float*>(b), n, s); },
     [](unsigned long long seed, unsigned long long i, void* o) { put(o, r::philox_uniformf(seed, i)); }},
    {"uniform", 8,
     [](void* b, long long n, philox_stream* s) { return r::hbuff_philox_uniform(static_cast<double*>(b), n, s); },
     [](void* b, long long n, philox_stream* s) { return r::dbuff_philox_uniform(static_cast<double*>(b), n, s); },
     [](unsigned long long seed, unsigned long long i, void* o) { put(o, r::philox_uniform(seed, i)); }},
    {"normalf", 4,
     [](void* b, long long n, philox_stream* s) {
       return r::hbuff_philox_normalf(static_cast<float*>(b), n, kMeanF, kSdF, s);
     },
     [](void* b, long long n, philox_stream* s) {
       return r::dbuff_philox_normalf(static_cast<float*>(b), n, kMeanF, kSdF, s);
     },
     [](unsigned long long seed, unsigned long long i, void* o) {
       put(o, kMeanF + kSdF * r::philox_normalf(seed, i));
     }},
    {"normal", 8,
     [](void* b, long long n, philox_stream* s) {
       return r::hbuff_philox_normal(static_cast<double*>(b), n, kMean, kSd, s);
     },
     [](void* b, long long n, philox_stream* s) {
       return r::dbuff_philox_normal(static_cast<double*>(b), n, kMean, kSd, s);
     },
     [](unsigned long long seed, unsigned long long i, void* o) { put(o, kMean + kSd * r::philox_normal(seed, i)); }},
    {"int", 4,
     [](void* b, long long n, philox_stream* s) {
       return r::hbuff_philox_int(static_cast<int*>(b), n, kLow, kHigh, s);
     },
     [](void* b, long long n, philox_stream* s) {
       return r::dbuff_philox_int(static_cast<int*>(b), n, kLow, kHigh, s);
     },
     [](unsigned long long seed, unsigned long long i, void* o) { put(o, r::philox_int(seed, i, kLow, kHigh)); }},
};

constexpr unsigned long long kSeed = 0x5EED0F0121ull;
// One chunk and less runs on the calling thread; the others on the pool.
constexpr long long kSizes[] = {7, 3 * 16384 + 4097, 200003};

using bytes = std::vector<unsigned char>;

bytes reference(const fill_case& c, long long n) {
  bytes out(n * c.elem);
  for (long long i = 0; i < n; ++i) c.draw(kSeed, static_cast<unsigned long long>(i), out.data() + i * c.elem);
  return out;
}
// Empty when the fill failed.
bytes host_fill(const fill_case& c, long long n) {
  bytes out(n * c.elem, 0xAB);
  philox_stream s{kSeed, 0};
  if (c.host(out.data(), n, &s) != kelcuda::kelcu_success) out.clear();
  return out;
}
bytes device_fill(const fill_case& c, long long n) {
  bytes out(n * c.elem, 0xAB);
  kelcu_test::device_buffer<unsigned char> d(out);
  philox_stream s{kSeed, 0};
  if (c.device(d.get(), n, &s) != kelcuda::kelcu_success) return bytes();
  return d.read();
}

// Lifts the test controls when a test ends.
struct pool_defaults {
  ~pool_defaults() {
    thread_pool::limit_thread_starts(-1);
    kelcuda::set_pool_threads(0);
    r::hbuff_philox_set_workers(0);
  }
};

}  // namespace

// A child forked after the parent used the pool starts with no pool
// threads, fills as the parent did and exits.
TEST(ThreadPool, ForkedChildFillsLikeItsParent) {
  if (kTsan) GTEST_SKIP() << "the race detector ends a child that starts threads after a threaded fork";
  pool_defaults restore;
  r::hbuff_philox_set_workers(4);
  std::vector<std::vector<bytes>> parent;
  for (const fill_case& c : kFills) {
    parent.emplace_back();
    for (long long n : kSizes) {
      parent.back().push_back(host_fill(c, n));
      ASSERT_EQ(parent.back().back(), reference(c, n)) << c.name << " " << n;
    }
  }
  if (kelcu_test::have_device()) {
    ASSERT_EQ(device_fill(kFills[1], kSizes[2]), reference(kFills[1], kSizes[2]));
  }
  ASSERT_GT(thread_pool::get().threads_started(), 0u);
  const int status = in_child(
      [&] {
        const unsigned started = thread_pool::get().threads_started();
        for (std::size_t k = 0; k < std::size(kFills); ++k)
          for (std::size_t j = 0; j < std::size(kSizes); ++j)
            if (host_fill(kFills[k], kSizes[j]) != parent[k][j]) return static_cast<int>(10 + k);
        meeting m(5000);
        m.want = 4;
        thread_pool::get().run(4, &meeting::body, &m, 5000);
        if (m.arrived.load() != 4 || !m.each_once()) return 30;
        return started == 0 ? 0 : 31;
      },
      true);
  EXPECT_EQ(status, 0) << "-1: the child hung; 10 + k: fill k differs; 30: pool job; 31: threads inherited";
}

// Thread starts that fail leave the job to the threads there are, down to
// the calling thread alone; every index still runs once and the fills,
// host and device, give their values.
TEST(ThreadPool, FailedThreadStartsChangeNoResult) {
  pool_defaults restore;
  r::hbuff_philox_set_workers(8);
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << allowed << " starts allowed");
    thread_pool& pool = thread_pool::get();
    pool.release_threads();
    ASSERT_EQ(pool.threads_started(), 0u);
    thread_pool::limit_thread_starts(allowed);
    const unsigned long long n = 10007;
    meeting m(n);
    m.want = allowed + 1;
    EXPECT_NO_THROW(pool.run(8, &meeting::body, &m, n));
    EXPECT_EQ(m.arrived.load(), static_cast<unsigned>(allowed + 1));
    EXPECT_TRUE(m.each_once());
    EXPECT_EQ(pool.threads_started(), static_cast<unsigned>(allowed));
    for (const fill_case& c : kFills) {
      const long long N = kSizes[2];
      const bytes ref = reference(c, N);
      bytes got;
      EXPECT_NO_THROW(got = host_fill(c, N)) << c.name;
      EXPECT_EQ(got, ref) << c.name;
      if (!kelcu_test::have_device()) continue;
      got.clear();
      EXPECT_NO_THROW(got = device_fill(c, N)) << c.name;
      EXPECT_EQ(got, ref) << c.name;
    }
  }
  thread_pool::limit_thread_starts(-1);
  meeting m(100);
  m.want = 4;
  thread_pool::get().run(4, &meeting::body, &m, 100);
  EXPECT_EQ(m.arrived.load(), 4u) << "threads start again once they can";
}

namespace {
// Counts entries into its body after the caller saw run return.
struct late_job {
  std::atomic<bool> returned{false};
  std::atomic<int> after_return{0}, taken{0};
  static void body(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
    late_job& j = *static_cast<late_job*>(ctx);
    if (j.returned.load()) j.after_return.fetch_add(1);
    while (next.fetch_add(1) < n) j.taken.fetch_add(1);
  }
};
}  // namespace

// Jobs of one index one after another, whose callers finish before most
// pool threads get there: a thread that comes late leaves the job alone
// (no body starts once run has returned) and nobody waits for it. After
// idle spells long enough for the threads to sleep, a job still reaches
// every one of them.
TEST(ThreadPool, LateThreadsLeaveAFinishedJobAlone) {
  pool_defaults restore;
  thread_pool& pool = thread_pool::get();
  std::vector<late_job> jobs(kTsan ? 2000 : 20000);
  for (late_job& j : jobs) {
    pool.run(8, &late_job::body, &j, 1);
    j.returned.store(true);
  }
  for (int k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    meeting m(100);
    m.want = 8;
    pool.run(8, &meeting::body, &m, 100);  // every thread is out of the jobs before
    EXPECT_EQ(m.arrived.load(), 8u) << "after idle spell " << k;
    EXPECT_TRUE(m.each_once());
  }
  int late = 0, wrong = 0;
  for (const late_job& j : jobs) {
    late += j.after_return.load();
    wrong += j.taken.load() != 1;
  }
  EXPECT_EQ(late, 0);
  EXPECT_EQ(wrong, 0);
}

namespace {
enum class thrower { caller, helper, all };
struct throwing_job {
  thrower who;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helper_threw{false}, overran{false};
  std::atomic<int> inside{0};
  meeting m{0};

  static void body(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
    throwing_job& j = *static_cast<throwing_job*>(ctx);
    struct count {
      std::atomic<int>& c;
      explicit count(std::atomic<int>& c) : c(c) { c.fetch_add(1); }
      ~count() { c.fetch_sub(1); }
    } in(j.inside);
    j.m.meet();
    const bool me = std::this_thread::get_id() == j.caller;
    if (j.who == thrower::all || (j.who == thrower::caller && me) ||
        (j.who == thrower::helper && !me && !j.helper_threw.exchange(true)))
      throw std::runtime_error("job body failed");
    // The others stop once the body has thrown; n is far beyond reach.
    for (unsigned long long taken = 0; next.fetch_add(1) < n;)
      if (++taken > 100000000ull) {
        j.overran.store(true);
        return;
      }
  }
};
}  // namespace

// An exception from a body reaches the caller once every participant is
// done, ends the job early and leaves the pool usable.
TEST(ThreadPool, BodyExceptionReachesTheCaller) {
  pool_defaults restore;
  thread_pool& pool = thread_pool::get();
  for (thrower who : {thrower::caller, thrower::helper, thrower::all}) {
    for (bool use_try : {false, true}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(who) << (use_try ? " try_run" : " run"));
      throwing_job j;
      j.who = who;
      j.m.want = 4;
      const unsigned long long n = 1ull << 62;
      try {
        if (use_try) {
          EXPECT_TRUE(pool.try_run(4, &throwing_job::body, &j, n));
        } else {
          pool.run(4, &throwing_job::body, &j, n);
        }
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job body failed");
      }
      EXPECT_EQ(j.inside.load(), 0) << "a participant still ran";
      EXPECT_FALSE(j.overran.load());
      EXPECT_EQ(j.m.arrived.load(), 4u);
      meeting after(3000);
      after.want = 4;
      EXPECT_NO_THROW(pool.run(4, &meeting::body, &after, 3000));
      EXPECT_EQ(after.arrived.load(), 4u);
      EXPECT_TRUE(after.each_once());
    }
  }
}

// The pool's size follows the CPUs the process may use, then
// KELCUDA_THREADS, then the setter. Each case runs in a child whose
// affinity is two CPUs.
TEST(ThreadPool, SizeFollowsAffinityEnvironmentAndSetter) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int found = 0;
  for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &two);
      ++found;
    }
  if (found < 2) GTEST_SKIP() << "one CPU: a two-CPU mask cannot be made";
  struct size_case {
    const char* env;          // null: unset
    unsigned set;             // 0: not called
    unsigned want, restored;  // with the setter's value, after set_pool_threads(0)
  };
  const size_case cases[] = {
      {nullptr, 0, 2, 2}, {"3", 0, 3, 3},   {"1", 0, 1, 1},       {"1024", 0, 1024, 1024}, {"0", 0, 2, 2},
      {"1025", 0, 2, 2},  {"abc", 0, 2, 2}, {"4x", 0, 2, 2},      {"-3", 0, 2, 2},         {"", 0, 2, 2},
      {nullptr, 5, 5, 2}, {"3", 7, 7, 3},   {"3", 5000, 1024, 3},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " set " << c.set);
    const int status = in_child(
        [&] {
          if (sched_setaffinity(0, sizeof two, &two) != 0) return 1;
          if (c.env != nullptr)
            setenv("KELCUDA_THREADS", c.env, 1);
          else
            unsetenv("KELCUDA_THREADS");
          if (c.set != 0) kelcuda::set_pool_threads(c.set);
          if (kelcuda::get_pool_threads() != c.want || thread_pool::hardware_threads() != c.want) return 2;
          if (r::hbuff_philox_workers() != static_cast<int>(c.want)) return 3;
          kelcuda::set_pool_threads(0);
          return kelcuda::get_pool_threads() == c.restored ? 0 : 4;
        },
        false);
    EXPECT_EQ(status, 0) << "2: wrong size; 3: fills ignore it; 4: the setter does not restore it";
  }
}

// cgroup cpu.max: quota over period, rounded up; no limit otherwise.
TEST(ThreadPool, CgroupQuotaText) {
  struct quota_case {
    const char* text;
    unsigned cpus;
  };
  const quota_case cases[] = {{"max 100000\n", 0},   {"200000 100000\n", 2},  {"150000 100000", 2},
                              {"50000 100000\n", 1}, {"100000 100000", 1},    {"", 0},
                              {"garbage", 0},        {"0 100000", 0},         {"100000 0", 0},
                              {"100000\n", 0},       {"400000000 1000", 1024}};
  for (const quota_case& c : cases) EXPECT_EQ(thread_pool::quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
}
