// Stacks of emulated threads and the device limits that size them.
#include "kelcu_hostemu_stacks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelcu_hostemu.hpp"
#include "kelcu_hostemu_internal.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

namespace {
std::size_t page() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// CUDA's defaults where the emulation has no use for the value.
constexpr int kLimits = 6;
std::atomic<std::size_t> g_limit[kLimits] = {{0}, {1u << 20}, {8u << 20}, {2}, {2048}, {64}};
// Above this a thread's stack is refused: the stacks of one block would
// outgrow the address space.
constexpr std::size_t kMaxStack = std::size_t{1} << 30;
}  // namespace

std::size_t stack_size() {
  const std::size_t s = g_limit[cudaLimitStackSize].load(std::memory_order_relaxed);
  return s < kDefaultStack ? kDefaultStack : round_up(s, page());
}

void stack_pool::release() {
  if (base_ != nullptr) munmap(base_, slots_ * slot_);
  base_ = nullptr;
  slots_ = ready_ = 0;
}

bool stack_pool::prepare(unsigned n, std::size_t size) {
  if (base_ == nullptr || size != size_ || n > slots_) {
    // A new size or more threads than before: the pool is made anew (no
    // block of this host thread is on it now).
    const unsigned want = n > slots_ ? n : slots_;
    release();
    const std::size_t slot = kStackGuard + round_up(size + kStackColour, page());
    void* p = mmap(nullptr, want * slot, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "kelcuda hostemu: cannot reserve %u thread stacks of %zu bytes: %s\n", want, size,
                   std::strerror(errno));
      return false;
    }
    base_ = static_cast<char*>(p);
    slots_ = want;
    slot_ = slot;
    size_ = size;
  }
  for (; ready_ < n; ++ready_)
    if (mprotect(bottom(ready_), span(), PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "kelcuda hostemu: cannot map the stack of thread %u (%zu bytes): %s\n", ready_, size,
                   std::strerror(errno));
      return false;
    }
  return true;
}

bool stack_pool::guard_hit(const void* a, unsigned* j) const {
  const auto p = reinterpret_cast<std::uintptr_t>(a), b = reinterpret_cast<std::uintptr_t>(base_);
  if (base_ == nullptr || p < b || p - b >= slots_ * slot_) return false;
  const std::uintptr_t off = p - b;
  if (off % slot_ >= kStackGuard) return false;
  *j = static_cast<unsigned>(off / slot_);
  return true;
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value) {
  using namespace kelcuda::hostemu;
  if (cudaError_t e = sticky_error()) return e;
  cudaError_t err = cudaSuccess;
  if (device_count() == 0)
    err = cudaErrorNoDevice;
  else if (static_cast<unsigned>(limit) >= static_cast<unsigned>(detail::kLimits))
    err = cudaErrorInvalidValue;
  else if (limit == cudaLimitStackSize && value > detail::kMaxStack)
    err = cudaErrorInvalidValue;
  if (err != cudaSuccess) {
    detail::set_last_error(err);
    return err;
  }
  detail::g_limit[limit].store(value, std::memory_order_relaxed);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(std::size_t* value, cudaLimit limit) {
  using namespace kelcuda::hostemu;
  if (cudaError_t e = sticky_error()) return e;
  cudaError_t err = cudaSuccess;
  if (device_count() == 0)
    err = cudaErrorNoDevice;
  else if (value == nullptr || static_cast<unsigned>(limit) >= static_cast<unsigned>(detail::kLimits))
    err = cudaErrorInvalidValue;
  if (err != cudaSuccess) {
    detail::set_last_error(err);
    return err;
  }
  // The stack a thread gets, which is never below the default.
  *value = limit == cudaLimitStackSize ? detail::stack_size() : detail::g_limit[limit].load(std::memory_order_relaxed);
  return cudaSuccess;
}
