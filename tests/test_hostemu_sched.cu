// The scheduler of the host emulation: warp meetings, synchronisation
// faults, the stacks of emulated threads and what the race detector sees.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kelcu_hostemu_internal.hpp"
#include "kelcu_hostemu_stacks.hpp"
#include "kelcu_testutil.hpp"

namespace emu = kelcuda::hostemu;

// ------------------------------------------------------------ warp meetings

namespace {

enum warp_op { op_shfl, op_ballot, op_any, op_syncwarp };

// Lane 31 completes the broadcast (it arrives last) and goes on to two
// warp operations of its own before the others have read the broadcast.
__global__ void broadcast_then_solo_kf(int* out) {
  const int l = static_cast<int>(threadIdx.x & 31);
  const int v = __shfl_sync(0xffffffffu, 100 + l, 5);
  if (l == 31) {
    __syncwarp(1u << 31);
    __syncwarp(1u << 31);
  }
  out[threadIdx.x] = v;
}

// Warp operations run kRounds times and the last result is kept: the
// first round starts the lanes' contexts, the later ones find them running,
// as the operations of a loop do. A shuffle's values change by round.
constexpr int kRounds = 3;
constexpr int kRoundStep = 100000;

// One warp operation over the lanes of the caller's parity.
__global__ void parity_op_kf(int op, int* out) {
  const unsigned t = threadIdx.x, l = t & 31;
  const unsigned mask = (l & 1) ? 0xaaaaaaaau : 0x55555555u;
  int r = -1;
  for (int k = 0; k < kRounds; ++k) switch (op) {
      case op_shfl: r = __shfl_sync(mask, static_cast<int>(1000 + t) + kRoundStep * k, (l & 1) ? 7 : 2); break;
      case op_ballot: r = static_cast<int>(__ballot_sync(mask, t % 3 == 0)); break;
      case op_any: r = __any_sync(mask, t == 7 || t == 40); break;
      case op_syncwarp:
        __syncwarp(mask);
        r = 1;
        break;
    }
  out[t] = r;
}

// Some lanes return (low: lanes 0-11, before any lane reaches the warp
// operation; else lanes 20-31, while the others wait there); the rest do a
// full-mask operation.
__global__ void after_exits_kf(int op, int low, int* out) {
  const unsigned t = threadIdx.x, l = t & 31;
  if (low ? l < 12 : l >= 20) return;
  int r = -1;
  for (int k = 0; k < kRounds; ++k) switch (op) {
      case op_shfl: r = __shfl_sync(0xffffffffu, static_cast<int>(1000 + t) + kRoundStep * k, low ? 20 : 3); break;
      case op_ballot: r = static_cast<int>(__ballot_sync(0xffffffffu, t % 3 == 0)); break;
      case op_any: r = __any_sync(0xffffffffu, t == 14); break;
      case op_syncwarp:
        __syncwarp();
        r = 1;
        break;
    }
  out[t] = r;
}

// What warp operation `op` gives thread t, computed lane by lane:
// runs(l) says which lanes reach it, together(l, k) whether lanes l and k
// meet, src(l) the source lane of a shuffle, any(t) the predicate of
// __any_sync; the ballot's predicate is t % 3 == 0. -1 where a lane
// returned.
struct op_model {
  std::function<bool(int)> runs;
  std::function<bool(int, int)> together;
  std::function<int(int)> src;
  std::function<bool(int)> any;
};
std::vector<int> expected_op(int op, int nt, const op_model& m) {
  std::vector<int> want(nt, -1);
  for (int t = 0; t < nt; ++t) {
    const int l = t % 32, base = t - l;
    if (!m.runs(l)) continue;
    unsigned ballot = 0;
    bool any = false;
    for (int k = 0; k < 32 && base + k < nt; ++k)
      if (m.runs(k) && m.together(l, k)) {
        if ((base + k) % 3 == 0) ballot |= 1u << k;
        any = any || m.any(base + k);
      }
    switch (op) {
      case op_shfl: want[t] = 1000 + base + m.src(l) + kRoundStep * (kRounds - 1); break;
      case op_ballot: want[t] = static_cast<int>(ballot); break;
      case op_any: want[t] = any ? 1 : 0; break;
      case op_syncwarp: want[t] = 1; break;
    }
  }
  return want;
}

// Warp 0 shuffles while it waits for a flag that warp 1 sets: however
// the lanes of one warp take turns, the other warp must get to run.
__global__ void wait_for_other_warp_kf(int* flag, int* out) {
  int seen = 0;
  if (threadIdx.x < 32) {
    while (seen == 0) seen = __shfl_sync(0xffffffffu, atomicAdd(flag, 0), 0);
  } else if (threadIdx.x == 32) {
    atomicExch(flag, 7);
  }
  out[threadIdx.x] = seen;
}

const char* op_name(int op) {
  static const char* names[] = {"__shfl_sync", "__ballot_sync", "__any_sync", "__syncwarp"};
  return names[op];
}

}  // namespace

// A lane that completes a meeting and goes on cannot overwrite it before
// the others have read it.
TEST(hostemu_warps, a_meeting_stays_until_every_lane_has_read_it) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> out{std::vector<int>(64, -1)};
  KELCU_LAUNCH(broadcast_then_solo_kf, 1, 64)(out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(64);
  for (int t = 0; t < 64; ++t) want[t] = 100 + 5;
  EXPECT_EQ(out.read(), want);
}

TEST(hostemu_warps, a_warp_waiting_on_another_through_warp_operations_lets_it_run) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> flag{std::vector<int>{0}};
  kelcu_test::device_buffer<int> out{std::vector<int>(64, -1)};
  KELCU_LAUNCH(wait_for_other_warp_kf, 1, 64)(flag.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(64, 0);
  for (int t = 0; t < 32; ++t) want[t] = 7;
  EXPECT_EQ(out.read(), want);
}

// Odd and even lanes, each with their own mask, meet apart.
TEST(hostemu_warps, lanes_of_disjoint_masks_meet_separately) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  const op_model parity{[](int) { return true; }, [](int l, int k) { return (l & 1) == (k & 1); },
                        [](int l) { return (l & 1) ? 7 : 2; }, [](int t) { return t == 7 || t == 40; }};
  for (int op : {op_shfl, op_ballot, op_any, op_syncwarp}) {
    SCOPED_TRACE(op_name(op));
    kelcu_test::device_buffer<int> out{std::vector<int>(nt, -1)};
    testing::internal::CaptureStderr();
    KELCU_LAUNCH(parity_op_kf, 1, nt)(op, out.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.read(), expected_op(op, nt, parity));
    emu::reset();
  }
}

// Lanes that returned do not take part in a full-mask operation, whether
// they returned before the first lane reached it or while others waited.
TEST(hostemu_warps, lanes_that_returned_do_not_take_part) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  for (int low : {1, 0})
    for (int op : {op_shfl, op_ballot, op_any, op_syncwarp}) {
      SCOPED_TRACE(std::string(op_name(op)) + (low ? ", low lanes returned" : ", high lanes returned"));
      const op_model m{[low](int l) { return low ? l >= 12 : l < 20; }, [](int, int) { return true; },
                       [low](int) { return low ? 20 : 3; }, [](int t) { return t == 14; }};
      kelcu_test::device_buffer<int> out{std::vector<int>(nt, -1)};
      testing::internal::CaptureStderr();
      KELCU_LAUNCH(after_exits_kf, 1, nt)(op, low, out.get());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(err, "");
      EXPECT_EQ(out.read(), expected_op(op, nt, m));
      emu::reset();
    }
}

// ------------------------------------------------------ synchronisation faults

namespace {

__device__ void one_barrier() { __syncthreads(); }

// split: 0 uniform branches, 1 lane-divergent branches with a barrier each,
// 2 lane-divergent branches calling one helper with one barrier.
__global__ void branch_barriers_kf(int split, int* out) {
  const int t = static_cast<int>(threadIdx.x);
  const bool left = split == 0 ? true : t < 16;
  if (split == 2) {
    if (left) {
      out[t] = 1;
      one_barrier();
    } else {
      out[t] = 2;
      one_barrier();
    }
  } else if (left) {
    out[t] = 1;
    __syncthreads();
  } else {
    out[t] = 2;
    __syncthreads();
  }
  out[t] += 10;
}

// A barrier every thread reaches, then (bad) the low and the high half at
// barriers of their own: the threads' contexts run already.
__global__ void barrier_then_branches_kf(int bad, int* out) {
  const int t = static_cast<int>(threadIdx.x);
  __syncthreads();
  if (bad && t < 16) {
    out[t] = 1;
    __syncthreads();
  } else {
    out[t] = 2;
    __syncthreads();
  }
  out[t] += 10;
}

// bad: the mask of the high half-warp names the low half.
__global__ void half_warp_sync_kf(int bad, int* out) {
  const unsigned l = threadIdx.x & 31;
  __syncwarp(l < 16 || bad ? 0x0000ffffu : 0xffff0000u);
  out[threadIdx.x] = 1;
}

// Even lanes shuffle among themselves; bad reads an odd lane.
__global__ void even_shuffle_kf(int bad, int* out) {
  const unsigned l = threadIdx.x & 31;
  if (l & 1) return;
  out[threadIdx.x] = __shfl_sync(0x55555555u, static_cast<int>(100 + l), bad ? 3 : 4);
}

// Lanes 16 and up return; bad reads one of them, from lane 1 at the second
// shuffle (the lanes' contexts then run already).
__global__ void shuffle_after_exits_kf(int bad, int* out) {
  const unsigned l = threadIdx.x & 31;
  if (l >= 16) return;
  const int v = __shfl_sync(0xffffffffu, static_cast<int>(100 + l), 6);
  out[threadIdx.x] = __shfl_sync(0xffffffffu, v, bad && l == 1 ? 20 : 6);
}

}  // namespace

// Each fault is reported naming kernel, block and lanes, and fails the
// launch (sticky); its correct twin runs clean with the right values.
TEST(hostemu_sync_faults, each_is_reported_and_its_twin_runs_clean) {
  kelcu_test::emu_restore restore;
  const int nt = 32;
  struct kcase {
    const char* what;
    std::function<void(int, int*)> launch;
    std::vector<int> twin_out;  // -1 where a lane returned
    const char* report;
  };
  std::vector<int> branches(nt), halves(nt, 1), evens(nt, -1), low(nt, -1);
  for (int t = 0; t < nt; ++t) {
    branches[t] = (t < 16 ? 1 : 2) + 10;
    if (t % 2 == 0) evens[t] = 104;
    if (t < 16) low[t] = 106;
  }
  const kcase cases[] = {
      {"__syncthreads in both branches of a divergent if",
       [](int bad, int* o) {
         KELCU_LAUNCH(branch_barriers_kf, 1, nt)
         (bad, o);
       },
       std::vector<int>(nt, 11),
       "threads of one barrier at different __syncthreads in kernel branch_barriers_kf, block \\(0, 0, 0\\): "
       "thread \\(0, 0, 0\\) at .*test_hostemu_sched.cu:[0-9]+, thread \\(16, 0, 0\\) at "
       ".*test_hostemu_sched.cu:[0-9]+"},
      {"__syncthreads in both branches of a divergent if, after a barrier",
       [](int bad, int* o) {
         KELCU_LAUNCH(barrier_then_branches_kf, 1, nt)
         (bad, o);
       },
       std::vector<int>(nt, 12),
       "threads of one barrier at different __syncthreads in kernel barrier_then_branches_kf, block \\(0, 0, 0\\): "
       "thread \\([0-9]+, 0, 0\\) at .*test_hostemu_sched.cu:[0-9]+, thread \\([0-9]+, 0, 0\\) at "
       ".*test_hostemu_sched.cu:[0-9]+"},
      {"__syncwarp whose mask leaves out the caller",
       [](int bad, int* o) {
         KELCU_LAUNCH(half_warp_sync_kf, 1, nt)
         (bad, o);
       },
       halves,
       "warp operation with mask 0x0000ffff in kernel half_warp_sync_kf, block \\(0, 0, 0\\): the mask leaves out "
       "the calling lane 16 of warp 0"},
      {"shuffle from a lane outside the mask",
       [](int bad, int* o) {
         KELCU_LAUNCH(even_shuffle_kf, 1, nt)
         (bad, o);
       },
       evens,
       "shuffle with mask 0x55555555 in kernel even_shuffle_kf, block \\(0, 0, 0\\): lane [0-9]*[02468] of warp 0 "
       "\\(thread [0-9]+\\) reads lane 3, which is outside the mask"},
      {"shuffle from a lane that returned",
       [](int bad, int* o) {
         KELCU_LAUNCH(shuffle_after_exits_kf, 1, nt)
         (bad, o);
       },
       low,
       "shuffle with mask 0xffffffff in kernel shuffle_after_exits_kf, block \\(0, 0, 0\\): lane 1 of warp 0 "
       "\\(thread 1\\) reads lane 20, which has exited"},
  };
  for (const kcase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      kelcu_test::device_buffer<int> out{std::vector<int>(2 * nt, -1)};
      testing::internal::CaptureStderr();
      c.launch(0, out.get());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      std::vector<int> got = out.read();
      got.resize(nt);  // the first block
      EXPECT_EQ(got, c.twin_out);
    }
    kelcu_test::device_buffer<int> out{std::vector<int>(2 * nt, -1)};
    testing::internal::CaptureStderr();
    c.launch(1, out.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, c.report)) << err;
    kelcu_test::expect_sticky_then_reset(cudaErrorLaunchFailure);
  }
  // Both branches calling one helper reach one barrier of the source.
  kelcu_test::device_buffer<int> out{std::vector<int>(2 * nt, -1)};
  testing::internal::CaptureStderr();
  KELCU_LAUNCH(branch_barriers_kf, 1, nt)(2, out.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> got = out.read();
  got.resize(nt);
  EXPECT_EQ(got, branches);
}

// ------------------------------------------------------------------ stacks

namespace {

constexpr int kLocalBytes = 96 * 1024;

// A local array of 96 KiB per thread, alive across a barrier.
__global__ void big_local_kf(unsigned* out) {
  volatile unsigned char local[kLocalBytes];
  for (int i = 0; i < kLocalBytes; ++i) local[i] = static_cast<unsigned char>(i + threadIdx.x);
  __syncthreads();
  unsigned s = 0;
  for (int i = 0; i < kLocalBytes; i += 61) s += local[i];
  out[blockIdx.x * blockDim.x + threadIdx.x] = s;
}

unsigned big_local_sum(unsigned t) {
  unsigned s = 0;
  for (int i = 0; i < kLocalBytes; i += 61) s += static_cast<unsigned char>(i + t);
  return s;
}

// A frame of `bytes` across a barrier, touched once per page.
constexpr std::size_t kHugeFrame = 2u << 20;
__global__ void huge_frame_kf(unsigned* out) {
  volatile unsigned char local[kHugeFrame];
  for (std::size_t i = 0; i < kHugeFrame; i += 4096) local[i] = static_cast<unsigned char>(i / 4096 + threadIdx.x);
  __syncthreads();
  unsigned s = 0;
  for (std::size_t i = 0; i < kHugeFrame; i += 4096) s += local[i];
  out[blockIdx.x * blockDim.x + threadIdx.x] = s;
}

unsigned huge_frame_sum(unsigned t) {
  unsigned s = 0;
  for (std::size_t i = 0; i < kHugeFrame; i += 4096) s += static_cast<unsigned char>(i / 4096 + t);
  return s;
}

}  // namespace

TEST(hostemu_stacks, the_default_stack_holds_a_96_kib_local_array_across_a_barrier) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<unsigned> out{std::vector<unsigned>(128)};
  KELCU_LAUNCH(big_local_kf, 2, 64)(out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> want(128);
  for (unsigned t = 0; t < 128; ++t) want[t] = big_local_sum(t % 64);
  EXPECT_EQ(out.read(), want);
}

// cudaLimitStackSize sizes the stacks of the launches after it, never
// below the default; the other limits are kept.
TEST(hostemu_stacks, the_stack_size_limit_applies_to_later_launches) {
  kelcu_test::emu_restore restore;
  namespace d = kelcuda::hostemu::detail;
  std::size_t v = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, d::kDefaultStack);
  EXPECT_GE(v, std::size_t{256} * 1024);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, d::kDefaultStack) << "never below the default";
  // The default cannot hold a 2 MiB frame: the overflow stops the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::device_buffer<unsigned> out{std::vector<unsigned>(128)};
  EXPECT_DEATH(
      {
        KELCU_LAUNCH(huge_frame_kf, 1, 64)(out.get());
        std::exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 3);
      },
      "");
  const std::size_t big = kHugeFrame + (1u << 20);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, big), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, big);
  KELCU_LAUNCH(huge_frame_kf, 2, 64)(out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> want(128);
  for (unsigned t = 0; t < 128; ++t) want[t] = huge_frame_sum(t % 64);
  EXPECT_EQ(out.read(), want);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, d::kDefaultStack);
  KELCU_LAUNCH(big_local_kf, 1, 64)(out.get());
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the pool made anew at the default size";

  const struct {
    cudaLimit limit;
    std::size_t value;
  } kept[] = {{cudaLimitPrintfFifoSize, 12345},
              {cudaLimitMallocHeapSize, std::size_t{3} << 24},
              {cudaLimitDevRuntimeSyncDepth, 4},
              {cudaLimitDevRuntimePendingLaunchCount, 4096},
              {cudaLimitMaxL2FetchGranularity, 128}};
  for (const auto& k : kept) {
    SCOPED_TRACE(static_cast<int>(k.limit));
    std::size_t old = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&old, k.limit), cudaSuccess);
    ASSERT_EQ(cudaDeviceSetLimit(k.limit, k.value), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&v, k.limit), cudaSuccess);
    EXPECT_EQ(v, k.value);
    ASSERT_EQ(cudaDeviceSetLimit(k.limit, old), cudaSuccess);
  }
  EXPECT_EQ(cudaDeviceSetLimit(static_cast<cudaLimit>(99), 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetLimit(&v, static_cast<cudaLimit>(99)), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetLimit(nullptr, cudaLimitStackSize), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, std::size_t{1} << 40), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, d::kDefaultStack) << "a refused size changes nothing";
  emu::set_device_count(0);
  EXPECT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 1 << 20), cudaErrorNoDevice);
  EXPECT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaErrorNoDevice);
}

namespace {

struct guard_probe {
  int on_own_stack;  // stack_guard_hit for an address of the thread's own frame
  unsigned who;      // the thread the guard below belongs to
  long long below;   // bytes from the frame down to that guard, -1 if none
};

// Each thread looks for the first guard below its frame, page by page.
__global__ void find_guard_kf(guard_probe* out, long long reach) {
  __syncthreads();
  volatile char probe = 0;
  unsigned who = ~0u;
  guard_probe r{kelcuda::hostemu::detail::stack_guard_hit(const_cast<char*>(&probe), &who) ? 1 : 0, ~0u, -1};
  const auto top = reinterpret_cast<std::uintptr_t>(&probe) & ~std::uintptr_t{4095};
  for (long long d = 0; d <= reach; d += 4096)
    if (kelcuda::hostemu::detail::stack_guard_hit(reinterpret_cast<const void*>(top - d), &who)) {
      r.who = who;
      r.below = d;
      break;
    }
  out[threadIdx.x] = r;
}

// Thread `who` stops as the fault handler makes a faulting thread stop.
__global__ void abandon_kf(int who, int barriers, int* out) {
  const int t = static_cast<int>(threadIdx.x);
  if (barriers) __syncthreads();
  if (t == who) kelcuda::hostemu::detail::abandon_faulting_thread(cudaErrorIllegalAddress);
  if (barriers) __syncthreads();
  out[t] = t;
}

}  // namespace

// The guard below every pooled stack is found and names its thread;
// addresses in a frame, on the heap or on the host stack are no guard.
TEST(hostemu_stacks, a_guard_lies_below_every_pooled_stack_and_names_its_thread) {
  kelcu_test::emu_restore restore;
  namespace d = kelcuda::hostemu::detail;
  const int nt = 64;
  const long long size = static_cast<long long>(d::stack_size());
  const long long reach = size + static_cast<long long>(d::kStackColour + d::kStackGuard);
  kelcu_test::device_buffer<guard_probe> out{std::vector<guard_probe>(nt)};
  KELCU_LAUNCH(find_guard_kf, 1, nt)(out.get(), reach);  // one block: on this thread's own stack first
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<guard_probe> got = out.read();
  EXPECT_EQ(got[0].on_own_stack, 0);
  EXPECT_EQ(got[0].below, -1) << "thread 0 keeps the host thread's stack";
  for (int t = 1; t < nt; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(got[t].on_own_stack, 0);
    EXPECT_EQ(got[t].who, static_cast<unsigned>(t));
    // The frame sits at the top of the stack, below its staggered start.
    EXPECT_GT(got[t].below, size - 64 * 1024);
    EXPECT_LE(got[t].below, size + static_cast<long long>(d::kStackColour));
  }
  unsigned who = 0;
  int local = 0;
  std::vector<int> heap(16);
  EXPECT_FALSE(d::stack_guard_hit(&local, &who));
  EXPECT_FALSE(d::stack_guard_hit(heap.data(), &who));
  EXPECT_FALSE(d::stack_guard_hit(nullptr, &who));
}

// The way out of a faulting thread: its block stops, the launch fails with
// the given error (sticky), from the host stack, from a pooled stack and
// from a block without contexts; the next launch runs.
TEST(hostemu_stacks, an_abandoned_thread_fails_its_launch_on_any_stack) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  const struct {
    const char* what;
    int who, barriers;
  } cases[] = {{"host stack", 0, 1}, {"pooled stack", 40, 1}, {"no contexts", 17, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelcu_test::device_buffer<int> out{std::vector<int>(nt, -1)};
    KELCU_LAUNCH(abandon_kf, 1, nt)(c.who, c.barriers, out.get());
    kelcu_test::expect_sticky_then_reset(cudaErrorIllegalAddress);
    const std::vector<int> got = out.read();
    if (!c.barriers) {
      for (int t = 0; t < c.who; ++t) EXPECT_EQ(got[t], t) << "threads before it ran";
    }
    EXPECT_EQ(got[c.who], -1);
    KELCU_LAUNCH(abandon_kf, 1, nt)(-1, c.barriers, out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> want(nt);
    for (int t = 0; t < nt; ++t) want[t] = t;
    EXPECT_EQ(out.read(), want);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
// In a child whose address space cannot hold the stacks asked for: the
// launch fails with a message, and runs again once they fit.
int stacks_refused_child() {
  kelcu_test::device_buffer<int> out{std::vector<int>(64, -1)};
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) return 20;
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  const rlimit lim{room, room};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 20;
  // 64 stacks of 1 GiB do not fit in 1 GiB more than the process has.
  if (cudaDeviceSetLimit(cudaLimitStackSize, std::size_t{1} << 30) != cudaSuccess) return 21;
  KELCU_LAUNCH(abandon_kf, 1, 64)(-1, 1, out.get());
  if (cudaDeviceSynchronize() != cudaErrorLaunchOutOfResources) return 11;
  emu::reset();
  if (cudaDeviceSetLimit(cudaLimitStackSize, 0) != cudaSuccess) return 21;
  KELCU_LAUNCH(abandon_kf, 1, 64)(-1, 1, out.get());
  if (cudaDeviceSynchronize() != cudaSuccess) return 12;
  return out.read()[63] == 63 ? 0 : 13;
}
}  // namespace

// Stacks that cannot be mapped fail the launch, not the program.
TEST(hostemu_stacks, stacks_that_cannot_be_mapped_fail_the_launch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(stacks_refused_child()), testing::ExitedWithCode(0),
              "cannot reserve 64 thread stacks of 1073741824 bytes: .*\n.*no stacks for the 64 threads of kernel "
              "abandon_kf, block \\(0, 0, 0\\)");
}
#endif

namespace {

constexpr int kMarks = 4096;  // ints of each thread's own frame, checked after the overflow
volatile unsigned g_guard_thread = ~0u;

// A frame of 48 KiB written at its lowest byte first: without probes it
// would step over a one-page guard into the stack below.
__attribute__((noinline)) int dive(int depth) {
  volatile char frame[48 * 1024];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? 0 : dive(depth - 1) + frame[0];
}

__global__ void overflow_kf(int who, int** marks, int* out) {
  const int t = static_cast<int>(threadIdx.x);
  volatile int mine[kMarks];
  for (int i = 0; i < kMarks; ++i) mine[i] = 7919 * t + i;
  marks[t] = const_cast<int*>(mine);
  __syncthreads();
  if (t == who) out[t] = dive(1 << 20);
  __syncthreads();
  out[t] = mine[t];
}

// What the runtime's fault handler does with a guard hit, in short.
void on_guard_fault(int, siginfo_t* si, void*) {
  unsigned t = 0;
  if (kelcuda::hostemu::detail::stack_guard_hit(si->si_addr, &t)) {
    g_guard_thread = t;
    kelcuda::hostemu::detail::abandon_faulting_thread(cudaErrorIllegalAddress);
  }
  signal(SIGSEGV, SIG_DFL);  // anything else dies of it
}

// In a child: 0 when the overflow of thread `who` hit its own guard, the
// launch failed and every other thread's frame is intact.
int overflow_child(int who) {
  const int nt = 64;
  int** marks = nullptr;
  int* out = nullptr;
  if (cudaMalloc(&marks, nt * sizeof(int*)) != cudaSuccess || cudaMalloc(&out, nt * sizeof(int)) != cudaSuccess)
    return 20;
  // After the runtime's first use, which installs its own handler.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = &on_guard_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  KELCU_LAUNCH(overflow_kf, 1, nt)(who, marks, out);
  if (cudaDeviceSynchronize() != cudaErrorIllegalAddress) return 11;
  if (g_guard_thread != static_cast<unsigned>(who)) return 12;
  emu::reset();
  std::vector<int*> m(nt);
  if (cudaMemcpy(m.data(), marks, nt * sizeof(int*), cudaMemcpyDeviceToHost) != cudaSuccess) return 20;
  // The frames on pooled stacks stay where the abandoned threads left them
  // (thread 0's, on this thread's own stack, is gone).
  for (int t = 1; t < nt; ++t)
    for (int i = 0; t != who && i < kMarks; ++i)
      if (m[t][i] != 7919 * t + i) return 10;
  return 0;
}

}  // namespace

// A deep recursion in one thread lands in the guard below its own stack,
// whatever its frame size, and leaves its neighbours' frames alone.
TEST(hostemu_stacks, an_overflow_hits_its_own_guard_and_spares_the_neighbours) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int who : {1, 33, 63}) {
    SCOPED_TRACE(who);
    EXPECT_EXIT(std::exit(overflow_child(who)), testing::ExitedWithCode(0), "");
  }
}

// ------------------------------------------------------------ race detector

namespace {

// A shared-memory reduction; with `racy` its first barrier is missing.
template <bool racy>
__global__ void first_barrier_kf(const int* in, int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = in[threadIdx.x];
  if (!racy) __syncthreads();
  for (unsigned h = 32; h > 0; h /= 2) {
    if (threadIdx.x < h) s[threadIdx.x] += s[threadIdx.x + h];
    __syncthreads();
  }
  if (threadIdx.x == 0) *out = s[0];
}

}  // namespace

// The reduction with every barrier is right (and clean under the race
// detector); without its first barrier the race detector reports it on
// the first launch in a fresh process.
TEST(hostemu_race_detector, a_race_before_the_first_barrier_is_reported_on_the_first_launch) {
  std::vector<int> v(64);
  long long want = 0;
  for (int i = 0; i < 64; ++i) want += v[i] = 3 * i + 1;
  kelcu_test::device_buffer<int> in{v}, out{std::vector<int>(1)};
#ifdef KELCU_HOSTEMU_TSAN
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KELCU_LAUNCH(first_barrier_kf<true>, 1, 64)(in.get(), out.get());
        std::exit(0);
      },
      testing::ExitedWithCode(66), "ThreadSanitizer: data race");
#endif
  KELCU_LAUNCH(first_barrier_kf<false>, 1, 64)(in.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.read()[0], want);
}
