// The threads of a block: a block starts with its threads run one after the
// other on the block's host thread. When one of them reaches a barrier or a
// warp operation, the rest of the block moves onto contexts: the thread
// that got there keeps the host thread's own stack, every thread not yet
// started gets a pooled stack, and the threads take turns at each barrier.
// One switch is one jump between two stacks; nothing else runs in between.
// A gathering (coalesced_threads) waits for the lanes of its warp that come
// to it: it is complete when every live lane is there or when no thread of
// the block can run any more.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kelcu_hostemu.hpp"
#include "kelcu_hostemu_fiber.hpp"
#include "kelcu_hostemu_internal.hpp"
#include "kelcu_hostemu_memory.hpp"
#include "kelcu_hostemu_stacks.hpp"

#ifdef KELCU_HOSTEMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KELCU_HOSTEMU_TSAN
#include <sanitizer/tsan_interface.h>
// The scheduler's own state is shared by the contexts of a block without
// any order the race detector could see; it is ordered by the switches.
#define KELCU_SCHED __attribute__((no_sanitize_thread, noinline))
#else
#define KELCU_SCHED
#endif
// The path of one switch is kept in one frame: every return after a stack
// switch mispredicts, so each call level on it costs a misprediction.
#define KELCU_INL __attribute__((always_inline)) inline
#define KELCU_COLD __attribute__((noinline, cold))

namespace kelcuda {
namespace hostemu {
namespace detail {

__thread bool t_on_contexts = false;
// No barrier at line 0 and no live lane: the inline barrier and warp
// operations always take the call.
barrier_head g_no_barrier_block;
__thread barrier_head* t_barrier_head = &g_no_barrier_block;

namespace {

constexpr unsigned kMaxThreads = kBlockThreads;

std::atomic<long long> g_context_blocks{0};

#ifdef KELCU_HOSTEMU_TSAN
// Race-detector contexts are costly to make: kept for reuse by any host
// thread.
class tsan_fiber_pool {
 public:
  void* get() {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_.empty()) return __tsan_create_fiber(0);
    void* f = free_.back();
    free_.pop_back();
    return f;
  }
  void put(void* f) {
    std::lock_guard<std::mutex> lk(mu_);
    free_.push_back(f);
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};
tsan_fiber_pool& tsan_fibers() {
  static tsan_fiber_pool* p = new tsan_fiber_pool;  // used by workers until exit
  return *p;
}
#endif

struct block_rec : barrier_head {
  const launch_desc* launch = nullptr;
  unsigned n = 0, native = 0, from = 0;
  unsigned gen = 0, done = 0;
  int acc[2] = {0, 0};
  unsigned site_thread = 0;
  // The threads' contexts, and one more that is only prefetched: the
  // head's own with the jump.
#ifdef KELCU_FIBER_OWN
  fiber* fib() { return ctxs; }
  // Contexts at the entry of the first fresh_n threads, for the stacks at
  // fresh_bottom of fresh_span bytes each.
  fiber fresh[kMaxThreads];
  unsigned fresh_n = 0;
  const char* fresh_bottom = nullptr;
  std::size_t fresh_span = 0;
#else
  fiber fibs[kMaxThreads + 1];
  fiber* fib() { return fibs; }
#endif
  unsigned nwarps = 0;
  dim3 coords_of{0, 0, 0};  // the block shape coords were made for
  stack_pool stacks;
  const void* native_bottom = nullptr;
  std::size_t native_size = 0;
  fiber dead;  // where a finished context leaves its handle
  // Addresses the race detector orders the threads through.
  char start_sync = 0, end_sync = 0, bar_sync[2] = {0, 0};
#ifdef KELCU_HOSTEMU_TSAN
  // One race-detector thread per thread of the block, made before the
  // block runs: made by a thread of the block, a context would be ordered
  // after everything that thread did.
  void* tfib[kMaxThreads];
  unsigned ntfib = 0;
  void* driver = nullptr;  // the block driver's own, which the host stack's thread keeps
  bool counted = false;
  ~block_rec() {
    for (unsigned j = 0; j < ntfib; ++j) tsan_fibers().put(tfib[j]);
  }
#endif
};

__thread block_rec* t_blk = nullptr;
// t_blk while its block is on contexts, null otherwise: the one thread-local
// a barrier reads on its way.
__thread block_rec* t_ctx __attribute__((tls_model("initial-exec"))) = nullptr;

// Made on a host thread's first block with a barrier, kept until it ends.
struct block_rec_holder {
  block_rec* p = nullptr;
  ~block_rec_holder() {
    t_blk = nullptr;  // a late fault finds no stacks here
    delete p;
  }
};
thread_local block_rec_holder t_blk_holder;
__thread bool t_in_block = false;

inline block_rec& blk() {
  if (__builtin_expect(t_blk == nullptr, 0)) t_blk = t_blk_holder.p = new block_rec;
  return *t_blk;
}

// Block records that host threads made for one launch left: mapping and
// unmapping every block's stacks anew would cost such a launch far more
// than its barriers. Bounded by the stacks they keep mapped.
constexpr unsigned kKeptStacks = 4096;
struct rec_cache {
  std::mutex mu;
  std::vector<block_rec*> free;
  unsigned stacks = 0;
  pid_t pid = getpid();
};
rec_cache* g_recs = nullptr;
std::once_flag g_recs_once;
KELCU_SCHED rec_cache& recs() {
  std::call_once(g_recs_once, [] { g_recs = new rec_cache; });  // used until exit
  // A forked child has none of the parent's threads and may find the lock
  // held: it starts with an empty cache.
  if (g_recs->pid != getpid()) g_recs = new rec_cache;
  return *g_recs;
}

inline unsigned linear_thread() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }

inline void tsan_release(void* a) {
#ifdef KELCU_HOSTEMU_TSAN
  __tsan_release(a);
#else
  (void)a;
#endif
}
inline void tsan_acquire(void* a) {
#ifdef KELCU_HOSTEMU_TSAN
  __tsan_acquire(a);
#else
  (void)a;
#endif
}

KELCU_SCHED [[noreturn]] KELCU_FIBER_ENTRY(context_entry);

// Threads [first, first + n) go to state s.
KELCU_INL void set_states(block_rec& B, unsigned first, unsigned n, tstate s) {
#ifdef KELCU_HOSTEMU_TSAN
  // The race detector sees a memset call (its interceptor), not the stores
  // of the scheduler; a conditional store is not made into one.
  for (unsigned j = first; j < first + n; ++j)
    if (B.st[j] != s) B.st[j] = s;
#else
  std::memset(&B.st[first], s, n);
#endif
}
// Threads [first, first + n) may run again.
KELCU_INL void set_running(block_rec& B, unsigned first, unsigned n) { set_states(B, first, n, ts_run); }

// A context for thread j that starts at the entry, in f.
KELCU_INL void make_context(block_rec& B, unsigned j, fiber& f) {
  char* bottom = B.stacks.bottom(j);
#ifdef KELCU_HOSTEMU_ASAN
  // A stack left by an abandoned block may still carry its frames' poison.
  ASAN_UNPOISON_MEMORY_REGION(bottom, B.stacks.span());
#endif
  // Stack tops staggered by cache lines: tops a power of two apart would all
  // compete for the same cache sets at every switch.
  const std::size_t colour = (j & 63u) * 64u + ((j >> 6) & 3u) * 4096u;
  static_assert(63 * 64 + 3 * 4096 < kStackColour, "the colours fit their room");
  fiber_make(f, bottom, B.stacks.span() - colour, &context_entry);
}

// Gives a thread that has not started yet its context. (With our own jump
// every thread has one from the start, and none is in state ts_new.)
KELCU_SCHED __attribute__((noinline)) void start_context(block_rec& B, unsigned j) {
  B.st[j] = ts_run;
  make_context(B, j, B.fib()[j]);
}

// Tells the sanitizers about the jump to thread j; a null fake is a
// context that ends.
KELCU_INL void announce(block_rec& B, unsigned j, void** fake) {
#ifdef KELCU_HOSTEMU_ASAN
  if (j == B.native)
    __sanitizer_start_switch_fiber(fake, B.native_bottom, B.native_size);
  else
    __sanitizer_start_switch_fiber(fake, B.stacks.bottom(j), B.stacks.span());
#else
  (void)fake;
#endif
#ifdef KELCU_HOSTEMU_TSAN
  __tsan_switch_to_fiber(j == B.native ? B.driver : B.tfib[j], __tsan_switch_to_fiber_no_sync);
#else
  (void)B;
  (void)j;
#endif
}

// Back on a context: the sanitizers learn it.
KELCU_INL void arrived_from(block_rec& B, void* fake) {
#ifdef KELCU_HOSTEMU_ASAN
  const void* ob = nullptr;
  std::size_t os = 0;
  __sanitizer_finish_switch_fiber(fake, &ob, &os);
  if (B.from == B.native) {
    B.native_bottom = ob;
    B.native_size = os;
  }
#else
  (void)B;
  (void)fake;
#endif
}

// Jumps from the running thread i to thread j, which has started; returns
// when some thread jumps back.
KELCU_INL void switch_started(block_rec& B, std::size_t i, std::size_t j) {
#ifdef KELCU_HOSTEMU_ASAN
  B.from = i;
#endif
  B.cur = static_cast<unsigned>(j);
  *B.tidx = B.coords[j];
  // Mostly the thread after j runs next: its stack is fetched meanwhile.
  fiber_prefetch(B.fib()[j + 1]);
  void* fake = nullptr;
  announce(B, j, &fake);
  fiber_switch(B.fib()[i], B.fib()[j]);
  arrived_from(B, fake);
}

// Jumps from the running thread to thread j; returns when some thread
// jumps back.
KELCU_INL void switch_to(block_rec& B, unsigned j) {
  if (B.st[j] == ts_new) start_context(B, j);
  switch_started(B, B.cur, j);
}

// The next thread after i (in order, wrapping) that can run; n if none.
KELCU_INL unsigned next_runnable(const block_rec& B, unsigned i) {
  for (unsigned k = 1; k <= B.n; ++k) {
    unsigned j = i + k;
    if (j >= B.n) j -= B.n;
    if (B.st[j] == ts_new || B.st[j] == ts_run) return j;
  }
  return B.n;
}

// The running thread stops for good: its block is abandoned through the
// host thread's own stack, where the block driver waits. A thread on a
// pooled stack hands over to the host stack's thread, which leaves at its
// next resumption; the host stack's thread jumps back to the driver.
KELCU_SCHED [[noreturn]] void abandon_running_thread() {
  if (t_on_contexts) {
    block_rec& B = *t_blk;
    B.aborted = true;
    tsan_release(&B.end_sync);
    if (B.cur != B.native) {
      switch_to(B, B.native);  // never resumed
      std::abort();
    }
  }
  if (t_assert_exit == nullptr) std::abort();
  std::longjmp(*t_assert_exit, 1);
}

KELCU_COLD void print_block(const block_rec& B) {
  std::fprintf(stderr, " in kernel %s, block (%u, %u, %u)", B.launch->name, blockIdx.x, blockIdx.y, blockIdx.z);
}

// A synchronisation fault: the launch fails with cudaErrorLaunchFailure
// (sticky) and the block stops.
KELCU_SCHED [[noreturn]] KELCU_COLD void sync_fault() {
  note_kernel_fault(cudaErrorLaunchFailure);
  abandon_running_thread();
}

// No thread can run while some wait: the block can never finish.
KELCU_SCHED KELCU_COLD void report_divergence(block_rec& B) {
  unsigned at_block = 0, at_warp = 0, returned = 0;
  for (unsigned j = 0; j < B.n; ++j) {
    at_block += B.st[j] == ts_wait_block;
    at_warp += B.st[j] == ts_wait_warp;
    returned += B.st[j] == ts_done;
  }
  std::fprintf(stderr,
               "kelcuda hostemu: divergent barrier in kernel %s, block (%u, %u, %u): %u of %u threads wait at "
               "__syncthreads, %u at a warp operation, %u returned\n",
               B.launch->name, blockIdx.x, blockIdx.y, blockIdx.z, at_block, B.n, at_warp, returned);
  B.aborted = true;
  note_kernel_fault(cudaErrorLaunchFailure);
  tsan_release(&B.end_sync);
}

KELCU_INL void gathering_complete(block_rec& B, warp_rec& W, unsigned k, unsigned first) {
  gathering& G = W.g[k];
  W.gopen &= ~(1u << k);
  G.unread = G.arrived;
  for (unsigned a = G.arrived; a != 0; a &= a - 1) {
    const unsigned j = first + static_cast<unsigned>(__builtin_ctz(a));
    if (B.st[j] == ts_wait_warp) B.st[j] = ts_run;
  }
}

// No thread can run: every open gathering has all the lanes it will get.
KELCU_SCHED KELCU_COLD bool complete_gatherings(block_rec& B) {
  bool any = false;
  for (unsigned w = 0; w < B.nwarps; ++w) {
    warp_rec& W = B.warps[w];
    while (W.gopen != 0) {
      gathering_complete(B, W, static_cast<unsigned>(__builtin_ctz(W.gopen)), 32 * w);
      any = true;
    }
  }
  return any;
}

// The thread to run after i; n if none can run, even after the open
// gatherings are complete. i itself when it was in one of them.
KELCU_INL unsigned next_to_run(block_rec& B, unsigned i) {
  unsigned j = next_runnable(B, i);
  if (__builtin_expect(j == B.n, 0) && complete_gatherings(B)) j = B.st[i] == ts_run ? i : next_runnable(B, i);
  return j;
}

// The running thread waits: another one runs until the wait is over. A
// block that cannot go on is abandoned through its host thread's own stack.
KELCU_SCHED __attribute__((noinline)) void wait_for_any(block_rec& B);
KELCU_INL void wait_here(block_rec& B) {
  const std::size_t i = B.cur;  // wide: th[i + 1] is next to th[i]
  // Mostly the next thread in order runs, and has started.
  if (__builtin_expect(B.st[i + 1] == ts_run, 1)) {
    switch_started(B, i, i + 1);
    if (__builtin_expect(B.aborted, 0)) throw block_abort{};
  } else if (B.st[i + 1] == ts_new) {
    // At the block's first barrier or warp operation: each thread starts
    // the next.
    start_context(B, static_cast<unsigned>(i + 1));
    switch_started(B, i, i + 1);
    if (__builtin_expect(B.aborted, 0)) throw block_abort{};
  } else {
    wait_for_any(B);
  }
}

// A lane waits at a warp operation: the lanes of its warp take turns among
// themselves while they can, so their stacks stay in the nearest cache
// instead of the whole block's passing through it at every operation. For a
// bounded number of rounds (kWarpRounds): a warp waiting for what another
// one writes lets it run.
// (The inline path's warp_turn makes the same choice; the scheduler keeps
// its own copy, compiled out of the race detector's view, as the
// installed header's code is not.)
KELCU_INL void wait_in_warp(block_rec& B) {
  const std::size_t i = B.cur;
  const std::size_t j = (i & 31) == 31 ? i - 31 : i + 1;
  if (__builtin_expect(B.st[j] == ts_run, 1) && (j > i || ++B.warp_rounds < kWarpRounds)) {
    switch_started(B, i, j);
    if (__builtin_expect(B.aborted, 0)) throw block_abort{};
  } else {
    B.warp_rounds = 0;
    wait_here(B);
  }
}

// The general case: the next thread that can run, in order, wrapping.
KELCU_SCHED __attribute__((noinline)) void wait_for_any(block_rec& B) {
  const unsigned i = B.cur;
  const unsigned j = next_to_run(B, i);
  if (j == B.n) {
    report_divergence(B);
    if (i == B.native) throw block_abort{};
    switch_to(B, B.native);  // never resumed
  } else if (j != i) {
    switch_to(B, j);
  }
  if (B.aborted) throw block_abort{};  // only the host stack is resumed then
}

// Meeting k of warp W has every lane it waits for: its lanes may go on.
KELCU_INL void meeting_complete(block_rec& B, warp_rec& W, unsigned k, unsigned first) {
  meeting& M = W.m[k];
  W.open &= ~(1u << k);
  M.unread = M.arrived;
  if (M.arrived == ~0u) {  // a whole warp: the others all wait here
    set_running(B, first, 32);
    return;
  }
  for (unsigned a = M.arrived; a != 0; a &= a - 1) {
    const unsigned j = first + static_cast<unsigned>(__builtin_ctz(a));
    if (B.st[j] == ts_wait_warp) B.st[j] = ts_run;
  }
}

// Thread i returned: the meetings of its warp no longer wait for it.
KELCU_SCHED void lane_exit_open(block_rec& B, unsigned i);
KELCU_INL void lane_exit(block_rec& B, unsigned i) {
  warp_rec& W = B.warps[i >> 5];
  W.live &= ~(1u << (i & 31));
  if (__builtin_expect((W.open | W.gopen) != 0, 0)) lane_exit_open(B, i);
}
KELCU_SCHED void lane_exit_open(block_rec& B, unsigned i) {
  warp_rec& W = B.warps[i >> 5];
  const unsigned bit = 1u << (i & 31);
  for (unsigned o = W.open; o != 0; o &= o - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(o));
    meeting& M = W.m[k];
    if (!(M.expected & bit)) continue;
    M.expected &= ~bit;
    if (M.arrived == M.expected) meeting_complete(B, W, k, i & ~31u);
  }
  for (unsigned o = W.gopen; o != 0; o &= o - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(o));
    if (W.g[k].arrived == W.live) gathering_complete(B, W, k, i & ~31u);
  }
}

KELCU_SCHED [[noreturn]] void leave(block_rec& B) {
  const unsigned i = B.cur;
  B.st[i] = ts_done;
  ++B.done;
  lane_exit(B, i);
  tsan_release(&B.end_sync);
  unsigned j = B.native;
  if (B.done < B.n) {
    j = next_to_run(B, i);
    if (j == B.n) {
      report_divergence(B);
      j = B.native;
    }
  }
  if (B.st[j] == ts_new) start_context(B, j);
  B.from = i;
  B.cur = j;
  t_thread_idx = B.coords[j];
  announce(B, j, nullptr);
  fiber_exit_to(B.fib()[j], B.dead);
}

KELCU_SCHED [[noreturn]] KELCU_FIBER_ENTRY(context_entry) {
  KELCU_FIBER_START();
  block_rec& B = *t_blk;
  arrived_from(B, nullptr);
  tsan_acquire(&B.start_sync);
  try {
    B.launch->thread_body(B.launch->ctx);
  } catch (block_abort&) {
    std::abort();  // only the host stack's thread is resumed after an abort
  } catch (...) {
    kernel_threw();
    abandon_running_thread();
  }
  leave(B);
}

// The running thread reached its block's first barrier or warp operation:
// the threads after it get contexts; the ones before it have returned.
KELCU_SCHED __attribute__((noinline)) void to_contexts(block_rec& B) {
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t0 = linear_thread();
  B.launch = current_launch();
  if (!B.stacks.prepare(n, stack_size())) {
    std::fprintf(stderr, "kelcuda hostemu: no stacks for the %u threads of kernel %s, block (%u, %u, %u)\n", n,
                 B.launch->name, blockIdx.x, blockIdx.y, blockIdx.z);
    note_kernel_fault(cudaErrorLaunchOutOfResources);
    abandon_running_thread();  // not on contexts yet: back to the driver
  }
  B.n = n;
  B.native = B.cur = B.from = t0;
  B.left = n;
  B.gen = 0;
  B.warp_rounds = 0;
  B.done = t0;
  B.aborted = false;
  const dim3 bd = blockDim;
  // The coordinates stay from the last block of the same shape.
  if (bd.x != B.coords_of.x || bd.y != B.coords_of.y || bd.z != B.coords_of.z) {
    uint3 c{0, 0, 0};
    for (unsigned j = 0; j < n; ++j) {
      B.coords[j] = c;
      // The next coordinates in order: x, then y, then z.
      if (++c.x == bd.x) {
        c.x = 0;
        if (++c.y == bd.y) {
          c.y = 0;
          ++c.z;
        }
      }
    }
    B.coords_of = bd;
  }
  set_states(B, 0, t0, ts_done);
  B.st[t0] = ts_run;
#ifdef KELCU_FIBER_OWN
  // Every thread gets its context at once, so that the inline barrier and
  // warp paths, which switch only to threads in state run, start the
  // threads too. Contexts at the entry are copied from a set made once for
  // these stacks (a thread writes nothing above its starting point).
  if (B.fresh_n < n || B.fresh_bottom != B.stacks.bottom(0) || B.fresh_span != B.stacks.span()) {
    for (unsigned j = 0; j < n; ++j) make_context(B, j, B.fresh[j]);
    B.fresh_n = n;
    B.fresh_bottom = B.stacks.bottom(0);
    B.fresh_span = B.stacks.span();
  }
  std::memcpy(&B.ctxs[t0 + 1], &B.fresh[t0 + 1], (n - t0 - 1) * sizeof(fiber));
  set_running(B, t0 + 1, n - t0 - 1);
#else
  set_states(B, t0 + 1, n - t0 - 1, ts_new);
#endif
  B.st[n] = ts_done;
  B.site_line = -1;  // no barrier in progress
  B.tidx = &t_thread_idx;
  B.nwarps = (n + 31) / 32;
  for (unsigned w = 0; w < B.nwarps; ++w) {
    warp_rec& W = B.warps[w];
    const unsigned lanes = n - 32 * w >= 32 ? 32 : n - 32 * w;
    W.existing = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    // Lanes before t0 have returned.
    const unsigned gone = t0 >= 32 * (w + 1) ? 0xffffffffu : (t0 <= 32 * w ? 0u : (1u << (t0 - 32 * w)) - 1);
    W.live = W.existing & ~gone;
    W.open = W.used = W.gopen = W.gused = 0;
  }
  t_on_contexts = true;
  t_ctx = &B;
#ifdef KELCU_FIBER_OWN
  t_barrier_head = &B;
#endif
#ifdef KELCU_HOSTEMU_TSAN
  B.counted = false;  // counted when a thread reaches a barrier or warp operation
#else
  g_context_blocks.fetch_add(1, std::memory_order_relaxed);
#endif
}

// A thread of the block reached a barrier or a warp operation.
KELCU_INL void count_context_block(block_rec& B) {
#ifdef KELCU_HOSTEMU_TSAN
  if (!B.counted) {
    B.counted = true;
    g_context_blocks.fetch_add(1, std::memory_order_relaxed);
  }
#else
  (void)B;
#endif
}

KELCU_SCHED void release_contexts(block_rec&) {
  t_on_contexts = false;
  t_ctx = nullptr;
  t_barrier_head = &g_no_barrier_block;
}

// Threads of one barrier generation called it from different places: a
// lane-divergent if/else with a __syncthreads in each branch.
KELCU_SCHED KELCU_COLD void barrier_site_check(block_rec& B, const char* file, int line) {
  if (B.left == B.n) {
    B.acc[B.gen & 1] = 0;
    B.site_file = file;
    B.site_line = line;
    B.site_thread = B.cur;
    return;
  }
  if (line == B.site_line && std::strcmp(file, B.site_file) == 0) return;
  const uint3 a = B.coords[B.site_thread], b = B.coords[B.cur];
  std::fprintf(stderr, "kelcuda hostemu: threads of one barrier at different __syncthreads");
  print_block(B);
  std::fprintf(stderr, ": thread (%u, %u, %u) at %s:%d, thread (%u, %u, %u) at %s:%d\n", a.x, a.y, a.z, B.site_file,
               B.site_line, b.x, b.y, b.z, file, line);
  sync_fault();
}

// A barrier of a block on contexts; counts: the predicates are summed (a
// plain __syncthreads leaves the sum alone: a barrier mixing it with the
// counting ones is at two sites, a fault).
template <bool counts>
KELCU_INL int barrier_on(block_rec& B, int predicate, const char* file, int line) {
  count_context_block(B);
  const unsigned g = B.gen & 1;
  // The first thread of a barrier finds no site (line -1) and sets it.
  if (__builtin_expect(line != B.site_line || file != B.site_file, 0)) barrier_site_check(B, file, line);
  if (counts) B.acc[g] += predicate != 0;
  tsan_release(&B.bar_sync[g]);
  if (--B.left == 0) {
    // Every thread of the block came here: all the others wait at it.
    B.left = B.n;
    B.site_line = -1;
    ++B.gen;
    set_running(B, 0, B.n);
  } else {
    B.st[B.cur] = ts_wait_block;
    wait_here(B);
  }
  tsan_acquire(&B.bar_sync[g]);
  return counts ? B.acc[g] : 0;
}

// The first barrier of a block moves it onto contexts.
KELCU_INL int block_barrier(int predicate, const char* file, int line) {
  block_rec& B = blk();
  if (__builtin_expect(!t_on_contexts, 0)) to_contexts(B);
  return barrier_on<true>(B, predicate, file, line);
}

KELCU_SCHED [[noreturn]] KELCU_COLD void mask_without_caller(block_rec& B, unsigned mask) {
  std::fprintf(stderr, "kelcuda hostemu: warp operation with mask 0x%08x", mask);
  print_block(B);
  std::fprintf(stderr, ": the mask leaves out the calling lane %u of warp %u (thread %u)\n", B.cur & 31, B.cur >> 5,
               B.cur);
  sync_fault();
}

// The open slot (of a warp's meetings or gatherings) that matches, else a
// free one, opened: *fresh tells which. A lane arriving is in no slot it
// has not read, so a free one exists.
template <typename Match>
KELCU_INL unsigned open_slot(unsigned& open, unsigned& used, Match match, bool* fresh) {
  for (unsigned o = open; o != 0; o &= o - 1) {
    const unsigned c = static_cast<unsigned>(__builtin_ctz(o));
    if (match(c)) {
      *fresh = false;
      return c;
    }
  }
  const unsigned k = static_cast<unsigned>(__builtin_ctz(~used));
  used |= 1u << k;
  open |= 1u << k;
  *fresh = true;
  return k;
}

// Every running lane of the mask meets here; returns the meeting, complete,
// which the caller reads and then leaves with meeting_read.
KELCU_INL meeting& warp_meet(block_rec& B, unsigned mask, unsigned long long bits, unsigned* slot) {
  count_context_block(B);
  const unsigned i = B.cur;
  const unsigned l = i & 31;
  warp_rec& W = B.warps[i >> 5];
  if (__builtin_expect(!((mask >> l) & 1u), 0)) mask_without_caller(B, mask);
  bool fresh;
  const unsigned k = open_slot(W.open, W.used, [&](unsigned c) { return W.m[c].mask == mask; }, &fresh);
  if (fresh) {
    W.m[k].mask = mask;
    W.m[k].expected = mask & W.live;
    W.m[k].arrived = 0;
    W.m[k].ones = 0;
  }
  meeting& M = W.m[k];
  M.vals[l] = bits;
  M.arrived |= 1u << l;
  M.ones |= static_cast<unsigned>(bits != 0) << l;
  tsan_release(&M.sync);
  if (M.arrived == M.expected) {
    meeting_complete(B, W, k, i & ~31u);
  } else {
    B.st[i] = ts_wait_warp;
    wait_in_warp(B);
  }
  tsan_acquire(&M.sync);
  *slot = k;
  return M;
}

// (As met_read, in the scheduler's own copy for the same reason.)
KELCU_INL void meeting_read(block_rec& B, meeting& M, unsigned k) {
  warp_rec& W = B.warps[B.cur >> 5];
  M.unread &= ~(1u << (B.cur & 31));
  if (M.unread == 0) W.used &= ~(1u << k);
}

KELCU_SCHED [[noreturn]] KELCU_COLD void shuffle_from_absent(block_rec& B, const meeting& M, unsigned src) {
  const warp_rec& W = B.warps[B.cur >> 5];
  const char* why = !((M.mask >> src) & 1u)       ? "is outside the mask"
                    : !((W.existing >> src) & 1u) ? "does not exist in the block"
                                                  : "has exited";
  std::fprintf(stderr, "kelcuda hostemu: shuffle with mask 0x%08x", M.mask);
  print_block(B);
  std::fprintf(stderr, ": lane %u of warp %u (thread %u) reads lane %u, which %s\n", B.cur & 31, B.cur >> 5, B.cur, src,
               why);
  sync_fault();
}

}  // namespace

long long context_block_count() { return g_context_blocks.load(); }

KELCU_SCHED void block_begin(unsigned linear) {
  const launch_desc& L = *current_launch();
  const unsigned long long gx = L.grid.x, gxy = gx * L.grid.y;
  t_block_idx = uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % L.grid.y),
                      static_cast<unsigned>(linear / gxy)};
  t_block_dim = L.block;
  t_grid_dim = L.grid;
  t_in_block = true;
  if (L.shmem > 0) dynamic_shared_memory();  // made before any thread of the block runs
#ifdef KELCU_HOSTEMU_TSAN
  block_rec& B = blk();
  B.driver = __tsan_get_current_fiber();
  const unsigned n = L.block.x * L.block.y * L.block.z;
  while (B.ntfib < n) B.tfib[B.ntfib++] = tsan_fibers().get();
  tsan_release(&B.start_sync);
#endif
}

#ifdef KELCU_HOSTEMU_TSAN
// Every block goes onto contexts before its first thread runs: threads
// run one after the other on one stack would share its addresses.
KELCU_SCHED void set_thread(unsigned x, unsigned y, unsigned z) {
  t_thread_idx = uint3{x, y, z};
  if (!t_on_contexts) to_contexts(blk());
}
#endif

KELCU_SCHED void block_finish() {
  block_rec& B = *t_blk;
  const unsigned i = B.cur;
  B.st[i] = ts_done;
  ++B.done;
  lane_exit(B, i);
  if (B.done < B.n && !B.aborted) {
    const unsigned j = next_to_run(B, i);
    if (j == B.n)
      report_divergence(B);
    else
      switch_to(B, j);  // back when all are done or the block was abandoned
  }
  tsan_acquire(&B.end_sync);
  if (B.aborted) {
    block_abandon();
    return;
  }
  release_contexts(B);
}

KELCU_SCHED void block_abandon() {
  // What the abandoned threads did before they stopped happened before.
  block_rec& B = *t_blk;
  tsan_acquire(&B.end_sync);
  tsan_acquire(&B.bar_sync[0]);
  tsan_acquire(&B.bar_sync[1]);
  for (unsigned w = 0; w < B.nwarps; ++w)
    for (unsigned k = 0; k < 32; ++k) {
      tsan_acquire(&B.warps[w].m[k].sync);
      tsan_acquire(&B.warps[w].g[k].sync);
    }
  release_contexts(B);
}

void end_of_launch_on_this_thread() { t_in_block = false; }

KELCU_SCHED void adopt_block_rec() {
  if (t_blk != nullptr) return;
  rec_cache& c = recs();
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.free.empty()) return;
  t_blk = t_blk_holder.p = c.free.back();
  c.free.pop_back();
  c.stacks -= t_blk->stacks.ready();
}

KELCU_SCHED void leave_block_rec() {
  block_rec* b = t_blk_holder.p;
  if (b == nullptr || t_on_contexts) return;  // the holder deletes it
  rec_cache& c = recs();
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.stacks + b->stacks.ready() > kKeptStacks) return;
  c.stacks += b->stacks.ready();
  c.free.push_back(b);
  t_blk = t_blk_holder.p = nullptr;
}

__thread std::jmp_buf* t_assert_exit = nullptr;

// After the jump out of a failed assertion on the host stack: the block's
// other contexts, if it had any, are abandoned.
void block_assert_exit() {
  if (t_on_contexts) block_abandon();
}

KELCU_SCHED bool in_emulated_thread() { return t_in_block && t_assert_exit != nullptr && current_launch() != nullptr; }

KELCU_SCHED bool stack_guard_hit(const void* addr, unsigned* thread_linear) {
  return t_blk != nullptr && t_blk->stacks.guard_hit(addr, thread_linear);
}

KELCU_SCHED [[noreturn]] void abandon_faulting_thread(cudaError_t err) {
  // The kernel blocks the signal while its handler runs, and the handler
  // never returns.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGSEGV);
  sigaddset(&s, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  note_kernel_fault(err);
  abandon_running_thread();
}

namespace {
// A failed assert() in a kernel: reported as a GPU does, the launch fails
// with cudaErrorAssert (sticky) and its block stops.
KELCU_SCHED [[noreturn]] void device_assert_failed(const char* expr, const char* file, unsigned line,
                                                   const char* func) {
  std::fprintf(stderr, "%s:%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.\n", file, line,
               func != nullptr ? func : "?", blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z,
               expr);
  note_kernel_fault(cudaErrorAssert);
  abandon_running_thread();
}
}  // namespace

void kernel_threw() {
  const launch_desc* L = current_launch();
  std::fprintf(stderr,
               "kelcuda hostemu: a C++ exception left kernel %s, block (%u, %u, %u), thread (%u, %u, %u): the launch "
               "fails\n",
               L != nullptr ? L->name : "?", blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z);
  note_kernel_fault(cudaErrorLaunchFailure);
  if (reports_abort()) std::abort();
  if (t_on_contexts && t_blk->cur == t_blk->native) {
    t_blk->aborted = true;
    block_abandon();
  }
}

KELCU_SCHED void* dynamic_shared_memory() {
  // The window of this launch's size, its end against a guard page.
  const launch_desc* L = current_launch();
  return shared_window(L != nullptr ? L->shmem : kMaxDynamicShared);
}

}  // namespace detail

long long context_blocks() { return detail::context_block_count(); }
void* dynamic_shared() { return detail::dynamic_shared_memory(); }

}  // namespace hostemu
}  // namespace kelcuda

using kelcuda::hostemu::detail::barrier_on;
using kelcuda::hostemu::detail::block_barrier;
using kelcuda::hostemu::detail::t_ctx;
using kelcuda::hostemu::detail::t_in_block;

namespace {
// A block's first barrier, or one outside any block.
KELCU_SCHED __attribute__((noinline)) void syncthreads_first(const char* file, int line) {
  if (t_in_block) block_barrier(1, file, line);
}
}  // namespace

// Every barrier that the inline path in the header does not take.
KELCU_SCHED void kelcuda::hostemu::detail::syncthreads_call(const char* file, int line) {
  if (__builtin_expect(t_ctx != nullptr, 1))
    barrier_on<false>(*t_ctx, 1, file, line);
  else
    syncthreads_first(file, line);
}
KELCU_SCHED void kelcuda::hostemu::detail::barrier_aborted() { throw block_abort{}; }
KELCU_SCHED int __syncthreads_count(int predicate, const char* file, int line) {
  return t_in_block ? block_barrier(predicate, file, line) : predicate != 0;
}
KELCU_SCHED int __syncthreads_and(int predicate, const char* file, int line) {
  if (!t_in_block) return predicate != 0;
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  return static_cast<unsigned>(block_barrier(predicate, file, line)) == n;
}
KELCU_SCHED int __syncthreads_or(int predicate, const char* file, int line) {
  return t_in_block ? block_barrier(predicate, file, line) != 0 : predicate != 0;
}
#ifdef KELCU_HOSTEMU_TSAN
// The race detector models fences only as read-modify-writes on one word.
namespace {
std::atomic<int> g_fence_word{0};
}
void __threadfence() { g_fence_word.fetch_add(0, std::memory_order_seq_cst); }
void __threadfence_system() { g_fence_word.fetch_add(0, std::memory_order_seq_cst); }
#else
void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif
void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }

namespace kelcuda {
namespace hostemu {
namespace detail {

// The calling thread's block, on contexts; null outside any block.
KELCU_INL block_rec* warp_block() {
  if (__builtin_expect(t_ctx != nullptr, 1)) return t_ctx;
  if (!t_in_block) return nullptr;
  block_rec& B = blk();
  to_contexts(B);
  return &B;
}

KELCU_SCHED void warp_sync(unsigned mask) {
  block_rec* const Bp = warp_block();
  if (Bp == nullptr) return;
  block_rec& B = *Bp;
  unsigned k;
  meeting& M = warp_meet(B, mask, 0, &k);
  meeting_read(B, M, k);
}

KELCU_SCHED unsigned long long warp_shuffle(unsigned mask, unsigned long long bits, shfl_kind kind, int arg,
                                            int width) {
  block_rec* const Bp = warp_block();
  if (Bp == nullptr) return bits;
  block_rec& B = *Bp;
  // The source lane first: only it is kept across the switches.
  const unsigned src = shuffle_source(B.cur & 31, kind, arg, width);
  unsigned k;
  meeting& M = warp_meet(B, mask, bits, &k);
  // A source outside the segment gives the caller's own value; one inside
  // that did not take part is undefined on a GPU.
  if (!((M.arrived >> src) & 1u)) shuffle_from_absent(B, M, src);
  const unsigned long long r = M.vals[src];
  meeting_read(B, M, k);
  return r;
}

KELCU_SCHED void shuffle_absent(const meeting& M, unsigned src) { shuffle_from_absent(*t_ctx, M, src); }

KELCU_SCHED unsigned warp_vote(unsigned mask, int predicate, unsigned* members) {
  block_rec* const Bp = warp_block();
  if (Bp == nullptr) {
    const unsigned me = 1u << (linear_thread() & 31);
    *members = me;
    return predicate ? me : 0u;
  }
  block_rec& B = *Bp;
  unsigned k;
  meeting& M = warp_meet(B, mask, predicate != 0, &k);
  const unsigned ballot = M.ones;
  *members = M.arrived;
  meeting_read(B, M, k);
  return ballot;
}

KELCU_SCHED unsigned active_mask() {
  const unsigned i = linear_thread();
  if (!t_in_block) return 1u << (i & 31);
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned first = i & ~31u;
  unsigned m = 0;
  for (unsigned j = first; j < first + 32 && j < n; ++j)
    if (!t_on_contexts || t_blk->st[j] != ts_done) m |= 1u << (j - first);
  return m;
}

KELCU_SCHED unsigned warp_coalesce(const char* file, int line) {
  if (!t_in_block) return 1u << (linear_thread() & 31);
  block_rec& B = blk();
  if (__builtin_expect(!t_on_contexts, 0)) to_contexts(B);
  count_context_block(B);
  const unsigned i = B.cur, l = i & 31;
  warp_rec& W = B.warps[i >> 5];
  bool fresh;
  const unsigned k = open_slot(
      W.gopen, W.gused,
      [&](unsigned c) { return W.g[c].line == line && (W.g[c].file == file || std::strcmp(W.g[c].file, file) == 0); },
      &fresh);
  if (fresh) {
    W.g[k].file = file;
    W.g[k].line = line;
    W.g[k].arrived = 0;
  }
  gathering& G = W.g[k];
  G.arrived |= 1u << l;
  tsan_release(&G.sync);
  if (G.arrived == W.live) {
    gathering_complete(B, W, k, i & ~31u);
  } else {
    B.st[i] = ts_wait_warp;
    wait_here(B);
  }
  tsan_acquire(&G.sync);
  const unsigned r = G.arrived;
  G.unread &= ~(1u << l);
  if (G.unread == 0) W.gused &= ~(1u << k);
  return r;
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda


// assert() calls this. Inside a kernel's block it is a device-side
// assertion; anywhere else it does what the C library's does.
extern "C" __attribute__((noreturn)) void __assert_fail(const char* expr, const char* file, unsigned int line,
                                                        const char* func) noexcept {
  using namespace kelcuda::hostemu::detail;
  if (in_emulated_thread()) device_assert_failed(expr, file, line, func);
  std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, file, line,
               func != nullptr ? func : "", func != nullptr ? ": " : "", expr);
  std::abort();
}
