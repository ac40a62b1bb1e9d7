// The threads of a block: a block starts with its threads run one after the
// other on the block's host thread. When one of them reaches a barrier or a
// warp operation, the rest of the block moves onto contexts (Boost.Context):
// the thread that got there keeps the host thread's own stack, every thread
// not yet started gets a pooled stack, and the threads take turns at each
// barrier. One switch is one jump between two stacks; nothing else runs in
// between.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "kelcu_hostemu.hpp"
#include "kelcu_hostemu_internal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELCU_HOSTEMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELCU_HOSTEMU_ASAN 1
#endif
#endif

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

namespace fc = boost::context::detail;

namespace kelcuda {
namespace hostemu {
namespace detail {

__thread bool t_on_contexts = false;

#ifdef KELCU_HOSTEMU_TSAN
KELCU_SCHED void set_thread(unsigned x, unsigned y, unsigned z) { threadIdx = uint3{x, y, z}; }
#endif

namespace {

constexpr unsigned kMaxThreads = 1024;
#if defined(KELCU_HOSTEMU_ASAN) || defined(KELCU_HOSTEMU_TSAN)
constexpr std::size_t kStackSize = 256 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t kStackSize = 64 * 1024;  // a GPU thread gets 1 KiB by default
#endif

std::atomic<long long> g_context_blocks{0};

// One stack per thread slot of a block, reserved once per host thread and
// reused by every block it runs; each stack ends at an inaccessible page.
class stack_pool {
 public:
  ~stack_pool() {
    if (base_ != nullptr) munmap(base_, kMaxThreads * slot_size());
  }
  // Lowest address of slot j's stack (above its guard page).
  KELCU_SCHED char* bottom(unsigned j) {
    if (base_ == nullptr) {
      void* p = mmap(nullptr, kMaxThreads * slot_size(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        std::fprintf(stderr, "kelcuda hostemu: no memory for the stacks of a block\n");
        std::abort();
      }
      base_ = static_cast<char*>(p);
    }
    char* slot = base_ + j * slot_size();
    if (!guarded_[j]) {
      mprotect(slot, page(), PROT_NONE);
      guarded_[j] = true;
    }
    return slot + page();
  }

 private:
  static std::size_t page() {
    static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return p;
  }
  static std::size_t slot_size() { return kStackSize + page(); }
  char* base_ = nullptr;
  bool guarded_[kMaxThreads] = {};
};

#ifdef KELCU_HOSTEMU_TSAN
// Race-detector contexts are costly to make: kept for reuse by any block.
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

enum tstate : unsigned char { ts_new, ts_run, ts_wait_block, ts_wait_warp, ts_done };

struct warp_rec {
  unsigned existing;  // lanes that exist in the block
  unsigned expected;  // lanes the operation in progress waits for
  unsigned arrived;
  unsigned gen;
  unsigned members[2];
  unsigned long long vals[2][32];
  char sync[2];  // addresses the race detector orders the lanes through
};

struct block_rec {
  const launch_desc* launch = nullptr;
  unsigned n = 0, native = 0, cur = 0, from = 0;
  unsigned arrived = 0, gen = 0, done = 0;
  int acc[2] = {0, 0};
  bool aborted = false;
  fc::fcontext_t ctx[kMaxThreads];
  unsigned char st[kMaxThreads];
  uint3 coords[kMaxThreads];
  warp_rec warps[kMaxThreads / 32];
  unsigned nwarps = 0;
  stack_pool stacks;
  const void* native_bottom = nullptr;
  std::size_t native_size = 0;
  fc::fcontext_t dead = nullptr;  // where a finished context leaves its handle
  // Addresses the race detector orders the threads through.
  char start_sync = 0, end_sync = 0, bar_sync[2] = {0, 0};
#ifdef KELCU_HOSTEMU_TSAN
  void* tfib[kMaxThreads];
#endif
};

// Made on a host thread's first block with a barrier, kept until it ends.
struct block_rec_holder {
  block_rec* p = nullptr;
  ~block_rec_holder() { delete p; }
};
thread_local block_rec_holder t_blk_holder;
__thread block_rec* t_blk = nullptr;
__thread bool t_in_block = false;

inline block_rec& blk() {
  if (__builtin_expect(t_blk == nullptr, 0)) t_blk = t_blk_holder.p = new block_rec;
  return *t_blk;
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

KELCU_SCHED [[noreturn]] void context_entry(fc::transfer_t t);

// Gives a thread that has not started yet its context.
KELCU_SCHED __attribute__((noinline)) void start_context(block_rec& B, unsigned j) {
  B.st[j] = ts_run;
  char* bottom = B.stacks.bottom(j);
#ifdef KELCU_HOSTEMU_ASAN
  // A stack left by an abandoned block may still carry its frames' poison.
  ASAN_UNPOISON_MEMORY_REGION(bottom, kStackSize);
#endif
  // Stack tops staggered by cache lines: tops a power of two apart would all
  // compete for the same cache sets at every switch.
  const std::size_t colour = (j & 63u) * 64u + ((j >> 6) & 3u) * 4096u;
  B.ctx[j] = fc::make_fcontext(bottom + kStackSize - colour, kStackSize - colour, &context_entry);
#ifdef KELCU_HOSTEMU_TSAN
  B.tfib[j] = tsan_fibers().get();
#endif
}

// Tells the sanitizers about the jump to thread j; a null fake is a
// context that ends.
KELCU_INL void announce(block_rec& B, unsigned j, void** fake) {
#ifdef KELCU_HOSTEMU_ASAN
  if (j == B.native)
    __sanitizer_start_switch_fiber(fake, B.native_bottom, B.native_size);
  else
    __sanitizer_start_switch_fiber(fake, B.stacks.bottom(j), kStackSize);
#else
  (void)fake;
#endif
#ifdef KELCU_HOSTEMU_TSAN
  __tsan_switch_to_fiber(B.tfib[j], __tsan_switch_to_fiber_no_sync);
#else
  (void)B;
  (void)j;
#endif
}

// Back on a context: the sanitizers learn it, and the context that jumped
// here leaves its handle in its slot.
KELCU_INL void arrived_from(block_rec& B, fc::transfer_t t, void* fake) {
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
  *static_cast<fc::fcontext_t*>(t.data) = t.fctx;
}

// Jumps from the running thread to thread j; returns when some thread
// jumps back.
KELCU_INL void switch_to(block_rec& B, unsigned j) {
  const unsigned i = B.cur;
  if (B.st[j] == ts_new) start_context(B, j);
  B.from = i;
  B.cur = j;
  threadIdx = B.coords[j];
  void* fake = nullptr;
  announce(B, j, &fake);
  fc::transfer_t t = fc::jump_fcontext(B.ctx[j], &B.ctx[i]);
  arrived_from(B, t, fake);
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

// No thread can run while some wait: the block can never finish.
KELCU_SCHED __attribute__((noinline, cold)) void report_divergence(block_rec& B) {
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

// The running thread waits: another one runs until the wait is over. A
// block that cannot go on is abandoned through its host thread's own stack.
KELCU_INL void wait_here(block_rec& B) {
  const unsigned i = B.cur;
  const unsigned j = next_runnable(B, i);
  if (j == B.n) {
    report_divergence(B);
    if (i == B.native) throw block_abort{};
    switch_to(B, B.native);  // never resumed
  } else {
    switch_to(B, j);
  }
  if (B.aborted) throw block_abort{};  // only the host stack is resumed then
}

KELCU_SCHED [[noreturn]] void leave(block_rec& B) {
  const unsigned i = B.cur;
  B.st[i] = ts_done;
  ++B.done;
  tsan_release(&B.end_sync);
  unsigned j = B.native;
  if (B.done < B.n) {
    j = next_runnable(B, i);
    if (j == B.n) {
      report_divergence(B);
      j = B.native;
    }
  }
  if (B.st[j] == ts_new) start_context(B, j);
  B.from = i;
  B.cur = j;
  threadIdx = B.coords[j];
  announce(B, j, nullptr);
  fc::jump_fcontext(B.ctx[j], &B.dead);
  std::abort();
}

KELCU_SCHED [[noreturn]] void context_entry(fc::transfer_t t) {
  block_rec& B = *t_blk;
  arrived_from(B, t, nullptr);
  tsan_acquire(&B.start_sync);
  B.launch->thread_body(B.launch->ctx);
  leave(B);
}

// The running thread reached its block's first barrier or warp operation:
// the threads after it get contexts; the ones before it have returned.
KELCU_SCHED __attribute__((noinline)) void to_contexts(block_rec& B) {
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t0 = linear_thread();
  B.launch = current_launch();
  B.n = n;
  B.native = B.cur = B.from = t0;
  B.arrived = B.gen = 0;
  B.done = t0;
  B.aborted = false;
  for (unsigned j = 0; j < n; ++j) {
    B.st[j] = j < t0 ? ts_done : (j == t0 ? ts_run : ts_new);
    B.coords[j] = uint3{j % blockDim.x, (j / blockDim.x) % blockDim.y, j / (blockDim.x * blockDim.y)};
  }
  B.nwarps = (n + 31) / 32;
  for (unsigned w = 0; w < B.nwarps; ++w) {
    warp_rec& W = B.warps[w];
    const unsigned lanes = n - 32 * w >= 32 ? 32 : n - 32 * w;
    W.existing = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    W.expected = W.arrived = W.gen = 0;
    W.members[0] = W.members[1] = 0;
  }
#ifdef KELCU_HOSTEMU_TSAN
  B.tfib[t0] = __tsan_get_current_fiber();
#endif
  t_on_contexts = true;
  g_context_blocks.fetch_add(1, std::memory_order_relaxed);
}

KELCU_SCHED void release_contexts(block_rec& B) {
#ifdef KELCU_HOSTEMU_TSAN
  for (unsigned j = 0; j < B.n; ++j)
    if (j > B.native && B.st[j] != ts_new) tsan_fibers().put(B.tfib[j]);
#else
  (void)B;
#endif
  t_on_contexts = false;
}

KELCU_INL int block_barrier(int predicate) {
  block_rec& B = blk();
  if (__builtin_expect(!t_on_contexts, 0)) to_contexts(B);
  const unsigned g = B.gen & 1;
  if (B.arrived == 0) B.acc[g] = 0;
  B.acc[g] += predicate != 0;
  tsan_release(&B.bar_sync[g]);
  if (++B.arrived == B.n) {
    B.arrived = 0;
    ++B.gen;
    for (unsigned j = 0; j < B.n; ++j)
      if (B.st[j] == ts_wait_block) B.st[j] = ts_run;
  } else {
    B.st[B.cur] = ts_wait_block;
    wait_here(B);
  }
  tsan_acquire(&B.bar_sync[g]);
  return B.acc[g];
}

// Every lane of the mask (that exists) meets here; returns the warp with
// the values of this meeting in vals[*par] and its lanes in members[*par].
KELCU_INL warp_rec& warp_meet(unsigned mask, unsigned long long bits, unsigned* lane, unsigned* par) {
  block_rec& B = blk();
  if (__builtin_expect(!t_on_contexts, 0)) to_contexts(B);
  const unsigned i = B.cur;
  const unsigned l = i & 31;
  warp_rec& W = B.warps[i >> 5];
  const unsigned p = W.gen & 1;
  if (W.arrived == 0) W.expected = (mask & W.existing) | (1u << l);
  W.vals[p][l] = bits;
  W.arrived |= 1u << l;
  tsan_release(&W.sync[p]);
  if ((W.arrived & W.expected) == W.expected) {
    W.members[p] = W.arrived;
    W.arrived = 0;
    ++W.gen;
    const unsigned first = i & ~31u;
    for (unsigned j = first; j < first + 32 && j < B.n; ++j)
      if (B.st[j] == ts_wait_warp) B.st[j] = ts_run;
  } else {
    B.st[i] = ts_wait_warp;
    wait_here(B);
  }
  tsan_acquire(&W.sync[p]);
  *lane = l;
  *par = p;
  return W;
}

}  // namespace

long long context_block_count() { return g_context_blocks.load(); }

void block_begin(unsigned linear) {
  const launch_desc& L = *current_launch();
  const unsigned long long gx = L.grid.x, gxy = gx * L.grid.y;
  blockIdx = uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % L.grid.y),
                   static_cast<unsigned>(linear / gxy)};
  blockDim = L.block;
  gridDim = L.grid;
  t_in_block = true;
  if (L.shmem > 0) dynamic_shared_memory();  // made before any thread of the block runs
#ifdef KELCU_HOSTEMU_TSAN
  tsan_release(&blk().start_sync);
#endif
}

KELCU_SCHED void block_finish() {
  block_rec& B = *t_blk;
  const unsigned i = B.cur;
  B.st[i] = ts_done;
  ++B.done;
  if (B.done < B.n && !B.aborted) {
    const unsigned j = next_runnable(B, i);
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
  for (unsigned w = 0; w < B.nwarps; ++w) {
    tsan_acquire(&B.warps[w].sync[0]);
    tsan_acquire(&B.warps[w].sync[1]);
  }
  release_contexts(B);
}

void end_of_launch_on_this_thread() { t_in_block = false; }

__thread std::jmp_buf* t_assert_exit = nullptr;

// After the jump out of a failed assertion on the host stack: the block's
// other contexts, if it had any, are abandoned.
void block_assert_exit() {
  if (t_on_contexts) block_abandon();
}

namespace {
// A failed assert() in a kernel: reported as a GPU does, the launch fails
// with cudaErrorAssert (sticky) and its block stops. A thread on a pooled
// stack hands over to the host stack for good; the host stack's thread
// jumps back to the block driver.
KELCU_SCHED [[noreturn]] void device_assert_failed(const char* expr, const char* file, unsigned line,
                                                   const char* func) {
  std::fprintf(stderr, "%s:%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.\n", file, line,
               func != nullptr ? func : "?", blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z,
               expr);
  note_kernel_fault(cudaErrorAssert);
  if (t_on_contexts) {
    block_rec& B = *t_blk;
    B.aborted = true;
    tsan_release(&B.end_sync);
    if (B.cur != B.native) {
      switch_to(B, B.native);  // never resumed
      std::abort();
    }
  }
  std::longjmp(*t_assert_exit, 1);
}
}  // namespace

namespace {
struct dyn_holder {
  unsigned char* p = nullptr;
  ~dyn_holder() { ::operator delete[](p, std::align_val_t(256)); }
};
thread_local dyn_holder t_dyn;
}  // namespace

KELCU_SCHED void* dynamic_shared_memory() {
  // Sized for the largest request a launch may make; aligned as a GPU's.
  if (t_dyn.p == nullptr)
    t_dyn.p = static_cast<unsigned char*>(::operator new[](kMaxDynamicShared, std::align_val_t(256)));
  return t_dyn.p;
}

}  // namespace detail

long long context_blocks() { return detail::context_block_count(); }
void* dynamic_shared() { return detail::dynamic_shared_memory(); }

}  // namespace hostemu
}  // namespace kelcuda

using kelcuda::hostemu::detail::block_barrier;
using kelcuda::hostemu::detail::t_in_block;

KELCU_SCHED void __syncthreads() {
  if (t_in_block) block_barrier(1);
}
KELCU_SCHED int __syncthreads_count(int predicate) { return t_in_block ? block_barrier(predicate) : predicate != 0; }
KELCU_SCHED int __syncthreads_and(int predicate) {
  if (!t_in_block) return predicate != 0;
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  return static_cast<unsigned>(block_barrier(predicate)) == n;
}
KELCU_SCHED int __syncthreads_or(int predicate) { return t_in_block ? block_barrier(predicate) != 0 : predicate != 0; }
void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

KELCU_SCHED void __syncwarp(unsigned mask) {
  if (!t_in_block) return;
  unsigned lane, par;
  kelcuda::hostemu::detail::warp_meet(mask, 0, &lane, &par);
}

namespace kelcuda {
namespace hostemu {
namespace detail {

KELCU_SCHED unsigned long long warp_shuffle(unsigned mask, unsigned long long bits, shfl_kind kind, int arg,
                                            int width) {
  if (!t_in_block) return bits;
  unsigned lane, par;
  warp_rec& W = warp_meet(mask, bits, &lane, &par);
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) width = 32;
  const int l = static_cast<int>(lane);
  const int start = l & ~(width - 1), last = start + width - 1;
  int src = l;
  switch (kind) {
    case shfl_idx: src = start + (arg & (width - 1)); break;
    case shfl_up: src = l - arg < start ? l : l - arg; break;
    case shfl_down: src = l + arg > last ? l : l + arg; break;
    case shfl_xor: src = (l ^ arg) > last ? l : (l ^ arg); break;
  }
  if (src < 0 || src > 31 || !(W.members[par] & (1u << src))) return bits;
  return W.vals[par][src];
}

KELCU_SCHED unsigned warp_vote(unsigned mask, int predicate, unsigned* members) {
  if (!t_in_block) {
    const unsigned me = 1u << (linear_thread() & 31);
    *members = me;
    return predicate ? me : 0u;
  }
  unsigned lane, par;
  warp_rec& W = warp_meet(mask, predicate != 0, &lane, &par);
  unsigned ballot = 0;
  for (unsigned k = 0; k < 32; ++k)
    if ((W.members[par] >> k) & 1u) ballot |= static_cast<unsigned>(W.vals[par][k] != 0) << k;
  *members = W.members[par];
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

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// assert() calls this. Inside a kernel's block it is a device-side
// assertion; anywhere else it does what the C library's does.
extern "C" __attribute__((noreturn)) void __assert_fail(const char* expr, const char* file, unsigned int line,
                                                        const char* func) noexcept {
  using namespace kelcuda::hostemu::detail;
  if (t_in_block && t_assert_exit != nullptr && current_launch() != nullptr)
    device_assert_failed(expr, file, line, func);
  std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, file, line,
               func != nullptr ? func : "", func != nullptr ? ": " : "", expr);
  std::abort();
}
