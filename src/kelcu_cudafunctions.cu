#include <new>

#include "kelcu_cudafunctions.hpp"
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define KELCU_SCRATCH_MMAP 1
#endif

namespace kelcuda {

namespace {
thread_local cudaError_t t_reported = cudaSuccess;
thread_local bool t_last_failed = false;
}  // namespace

cudaError_t kelcu_reported_error() {
  cudaError_t e = t_reported;
  t_reported = cudaSuccess;
  return e;
}

namespace detail {
void note_reported(cudaError_t err) { t_reported = err; }
void note_outcome(bool ok) { t_last_failed = !ok; }
bool last_call_failed() { return t_last_failed; }

// Tens of megabytes of fresh scratch cost more in page faults, and in
// returning the pages, than the call's work on them: on 2 MiB pages both
// shrink about five hundredfold. Smaller arrays (and every array under
// ASan, which watches the allocator) come from operator new.
#ifdef KELCU_SCRATCH_MMAP
constexpr std::size_t kScratchMapped = std::size_t(4) << 20;
#endif
void* scratch_host_new(std::size_t bytes) noexcept {
#ifdef KELCU_SCRATCH_MMAP
  if (bytes >= kScratchMapped) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
  }
#endif
  return ::operator new(bytes, std::nothrow);
}
void scratch_host_delete(void* p, std::size_t bytes) noexcept {
#ifdef KELCU_SCRATCH_MMAP
  if (bytes >= kScratchMapped) {
    munmap(p, bytes);
    return;
  }
#endif
  (void)bytes;
  ::operator delete(p, std::nothrow);
}
}  // namespace detail

int cuda_errortrap(const char* msg) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return 0;
  std::printf("%s :%s\n", msg, cudaGetErrorString(err));
  return 1;
}

}  // namespace kelcuda
