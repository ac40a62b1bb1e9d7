// The stacks of the emulated threads of a block, per host thread; not
// installed.
#pragma once

#include <cstddef>

namespace kelcuda {
namespace hostemu {
namespace detail {

// No frame steps over this gap below each stack: frames larger than a page
// are probed page by page (-fstack-clash-protection), and unprobed frames
// up to the gap land in it too.
constexpr std::size_t kStackGuard = 64 * 1024;
// Room for the staggered stack tops (cache colouring), on top of the size
// a thread is promised.
constexpr std::size_t kStackColour = 16 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kDefaultStack = 1024 * 1024;  // instrumented frames are larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kDefaultStack = 1024 * 1024;
#else
constexpr std::size_t kDefaultStack = 256 * 1024;
#endif
#else
// A GPU allows up to 512 KiB of local memory per thread; untouched pages
// cost nothing here.
constexpr std::size_t kDefaultStack = 256 * 1024;
#endif

// The scheduler's state, ordered by its switches, not by anything the race
// detector sees.
#define KELCU_STACKS_STATE __attribute__((no_sanitize_thread))

// One reservation per host thread: slot j is a guard gap and above it the
// stack of thread j. A slot's stack becomes usable at its first use and
// stays so for the blocks that follow, so a host thread holds at most two
// mappings per slot it used, plus one.
class stack_pool {
 public:
  stack_pool() = default;
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool() { release(); }
  // Slots 0..n-1 usable, each with `size` bytes (plus the colour room);
  // false, with a message on stderr, when the memory cannot be had.
  KELCU_STACKS_STATE bool prepare(unsigned n, std::size_t size);
  KELCU_STACKS_STATE char* bottom(unsigned j) const { return base_ + j * slot_ + kStackGuard; }
  KELCU_STACKS_STATE std::size_t span() const { return slot_ - kStackGuard; }  // bytes above bottom(j)
  KELCU_STACKS_STATE unsigned ready() const { return ready_; }                 // slots mapped
  // Whether a lies in the guard gap of a slot, and which (async-signal-safe).
  KELCU_STACKS_STATE bool guard_hit(const void* a, unsigned* j) const;

 private:
  KELCU_STACKS_STATE void release();
  char* base_ = nullptr;
  std::size_t slot_ = 0, size_ = 0;
  unsigned slots_ = 0, ready_ = 0;
};

// The per-thread stack size of the launches to come: cudaLimitStackSize,
// never below kDefaultStack.
std::size_t stack_size();

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
