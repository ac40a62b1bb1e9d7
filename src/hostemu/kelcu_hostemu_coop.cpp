// Cooperative launches: every block of the grid alive at once, so that a
// grid barrier can meet them all.
//
// Invariants:
// - A cooperative launch runs each block on a host thread of its own (not
//   the pool's, whose threads are fewer than the blocks), and the grid is
//   never larger than the blocks the device could hold at once.
// - A grid barrier is a block barrier, a meeting of the blocks' first
//   threads under one lock, and a block barrier again: the lock and the
//   generation (stored with release, read with acquire) order the blocks
//   for the race detector as the block barriers order threads.
// - The host threads of a launch take block records (with their mapped
//   stacks) that earlier ones left; the records kept are bounded.
// - Once a block of the grid has ended (returned, stopped by a fault, or
//   never started because the launch stopped), no grid barrier can
//   complete: every block waiting at one, or arriving later, is stopped
//   with a report.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kelcu_hostemu.hpp"
#include "kelcu_hostemu_internal.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

namespace {

struct grid_state {
  std::mutex mu;
  std::condition_variable cv;
  unsigned blocks = 0;
  unsigned arrived = 0;                    // first threads at the barrier in progress
  std::atomic<unsigned long long> gen{0};  // written under the lock
  unsigned ended = 0;                      // blocks whose host thread is done with them
  std::atomic<bool> broken{false};         // written under the lock
  bool reported = false;
};

constexpr int kSpins = 200;

// The grid of the cooperative launch this host thread runs a block of.
thread_local grid_state* t_grid = nullptr;

// The first thread of a block stops it; the lock is released first, as the
// thread never comes back.
[[noreturn]] void grid_fault(grid_state& g, std::unique_lock<std::mutex>& lk) {
  const unsigned waiting = g.arrived;
  if (!g.reported) {
    g.reported = true;
    const launch_desc* L = current_launch();
    std::fprintf(stderr,
                 "kelcuda hostemu: grid barrier in kernel %s cannot complete: %u of %u blocks wait at "
                 "this_grid().sync(), %u ended without it (block (%u, %u, %u) stops here)\n",
                 L != nullptr ? L->name : "?", waiting, g.blocks, g.ended, blockIdx.x, blockIdx.y, blockIdx.z);
    if (reports_abort()) std::abort();
  }
  lk.unlock();
  abandon_faulting_thread(cudaErrorLaunchFailure);
}

}  // namespace

cudaError_t cooperative_check(dim3 grid, dim3 block, std::size_t shmem) {
  if (cudaError_t e = device_ready()) return fail(e);
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  const unsigned long long blocks = 1ull * grid.x * grid.y * grid.z;
  if (threads == 0 || threads > 1024 || blocks == 0) return cudaSuccess;  // the launch rejects it
  // The occupancy the runtime reports, so a grid sized by it fits.
  const unsigned long long fit =
      1ull * static_cast<unsigned>(occupancy_blocks(static_cast<int>(threads), shmem)) * pool_threads();
  if (blocks > fit) return fail(cudaErrorCooperativeLaunchTooLarge);
  return cudaSuccess;
}

void run_cooperative(unsigned blocks, void (*take)(void*, std::atomic<unsigned long long>&, unsigned long long),
                     void* ctx) {
  grid_state g;
  g.blocks = blocks;
  auto run = [&g, take, ctx](unsigned b) {
    adopt_block_rec();
    t_grid = &g;
    std::atomic<unsigned long long> next{b};
    take(ctx, next, b + 1ull);
    t_grid = nullptr;
    leave_block_rec();
    std::lock_guard<std::mutex> lk(g.mu);
    ++g.ended;
    if (g.arrived > 0) {
      g.broken = true;
      g.cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(blocks);
    for (unsigned b = 0; b < blocks; ++b) threads.emplace_back(run, b);
  } catch (...) {
    // The blocks that run cannot meet the ones that never start.
    {
      std::lock_guard<std::mutex> lk(g.mu);
      g.broken = true;
      g.cv.notify_all();
    }
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
}

bool grid_cooperative() { return t_grid != nullptr; }

void grid_sync(const char* file, int line) {
  if (!in_emulated_thread()) return;  // host code, as_thread
  grid_state* g = t_grid;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (g == nullptr) {
    const launch_desc* L = current_launch();
    std::fprintf(stderr,
                 "kelcuda hostemu: this_grid().sync() in kernel %s, block (%u, %u, %u), thread (%u, %u, %u) at %s:%d "
                 "outside a cooperative launch (cudaLaunchCooperativeKernel)\n",
                 L->name, blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z, file, line);
    if (reports_abort()) std::abort();
    abandon_faulting_thread(cudaErrorLaunchFailure);
  }
  __syncthreads(file, line);
  if (t == 0) {
    std::unique_lock<std::mutex> lk(g->mu);
    if (g->broken || g->ended > 0) grid_fault(*g, lk);
    const unsigned long long gen = g->gen.load(std::memory_order_relaxed);
    if (++g->arrived == g->blocks) {
      g->arrived = 0;
      g->gen.store(gen + 1, std::memory_order_release);
      g->cv.notify_all();
    } else {
      // The other blocks are often about to arrive: a sleep and a wake-up
      // per block and barrier cost far more than a short wait awake.
      lk.unlock();
      for (int k = 0;
           k < kSpins && g->gen.load(std::memory_order_acquire) == gen && !g->broken.load(std::memory_order_relaxed);
           ++k)
        std::this_thread::yield();
      lk.lock();
      g->cv.wait(lk, [g, gen] { return g->gen.load(std::memory_order_relaxed) != gen || g->broken; });
      if (g->gen.load(std::memory_order_relaxed) == gen) grid_fault(*g, lk);
    }
  }
  __syncthreads(file, line);
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
