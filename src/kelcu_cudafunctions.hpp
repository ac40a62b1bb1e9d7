/// @file kelcu_cudafunctions.hpp
/// Common header of the library: the platform (the CUDA runtime, or the host
/// emulation in the host build), the shared constants and status codes, the
/// error trap and the kernel launch macro. No other file includes the
/// platform headers directly.
#pragma once

#ifdef KELCUDA_HOSTEMU
#include "hostemu/kelcu_hostemu.hpp"
#else
#include <cuda_runtime.h>
#endif

#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>
#include <type_traits>

// KELCU_LAUNCH(kernel, grid, block)(args...) launches on the default
// stream; KELCU_LAUNCH(kernel, grid, block, shmem) adds dynamic shared memory
// and KELCU_LAUNCH(kernel, grid, block, shmem, stream) a stream. grid and
// block are dim3 or integers. The launch itself reports nothing; errors show
// up in cudaGetLastError like any launch.
#define KELCU_LAUNCH(...) KELCU_LAUNCH_PICK_(__VA_ARGS__, KELCU_LAUNCH5_, KELCU_LAUNCH4_, KELCU_LAUNCH3_, )(__VA_ARGS__)
#define KELCU_LAUNCH_PICK_(a, b, c, d, e, f, ...) f
#ifdef KELCUDA_HOSTEMU
#define KELCU_LAUNCH3_(kernel, grid, block) KELCU_LAUNCH5_(kernel, grid, block, 0, nullptr)
#define KELCU_LAUNCH4_(kernel, grid, block, shmem) KELCU_LAUNCH5_(kernel, grid, block, shmem, nullptr)
#define KELCU_LAUNCH5_(kernel, grid, block, shmem, stream) \
  ::kelcuda::hostemu::make_launcher(kernel, dim3(grid), dim3(block), (shmem), (stream), #kernel,            \
                                    [&](auto&... kelcu_a_) { (kernel)(kelcu_a_...); })
#else
#define KELCU_LAUNCH3_(kernel, grid, block) kernel<<<(grid), (block)>>>
#define KELCU_LAUNCH4_(kernel, grid, block, shmem) kernel<<<(grid), (block), (shmem)>>>
#define KELCU_LAUNCH5_(kernel, grid, block, shmem, stream) kernel<<<(grid), (block), (shmem), (stream)>>>
#endif

// KELCU_DYNAMIC_SHARED(T, name); inside a kernel: name is the block's
// dynamic shared memory as an array of T (extern __shared__ T name[] on a
// GPU; the host build's compiler cannot give an extern array per block).
#ifdef KELCUDA_HOSTEMU
#define KELCU_DYNAMIC_SHARED(T, name) T* const name = static_cast<T*>(::kelcuda::hostemu::dynamic_shared())
#else
#define KELCU_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#endif

// Full unrolling of a short fixed loop in kernels, in both builds.
// KELCU_NO_UNROLL keeps a 64-bit strided loop rolled on the device, where
// unrolling it would compute its trip count with an out-of-line 64-bit
// division.
// Device code can be compiled here: nvcc, or the host build's emulation.
// A .cpp file of a CUDA project, compiled by the host compiler, gets the
// types and host functions without the helpers that read blockIdx.
#if defined(__CUDACC__) || defined(KELCUDA_HOSTEMU)
#define KELCU_DEVICE_CODE 1
#else
#define KELCU_DEVICE_CODE 0
#endif

#ifdef __CUDACC__
#define KELCU_UNROLL _Pragma("unroll")
#define KELCU_NO_UNROLL _Pragma("unroll 1")
#else
#define KELCU_UNROLL _Pragma("GCC unroll 16")
#define KELCU_NO_UNROLL
#endif

/// @namespace kelcuda
/// The library: constants and status values, device arrays (cuarray,
/// curarray) and the record writers, the device-buffer operations, scalar
/// math, the vectors and matrices.
/// @namespace kelcuda::random
/// Generators, draws and fills: the xoroshiro64** draws on xs64ss_state
/// (rand_seed, randf, randnf, ...), the device fills dbuff_* and the
/// threaded host fills hbuff_*; kelcuda::random::lcg holds the dpr32/dpr64
/// LCGs, kelcuda::random::xoroshiro the generator steps, and
/// kelcuda::random::fhash the float hashes.
/// @namespace kelcuda::util
/// The CPU thread plan of the host fills.
/// @namespace kelcuda::cmp
/// The complex numbers cucomp128 and cucomp64 and their functions.
/// @namespace kelcuda::detail
/// Implementation: not part of the interface.
namespace kelcuda {

/// constexpr scalars have internal linkage and are usable in device code as
/// plain immediates, so host and device read the same bits.
constexpr int kelcu_defnblocks = 256;
constexpr int kelcu_defnthreads = 512;
constexpr int kelcu_defcputhreads = 8;

/// @name Status values
/// Functions that report a status return one of these. Compare with them:
/// `if (rc)` is wrong, since kelcu_failure (-1) is true as well;
/// write `if (rc == kelcu_success)` or `if (rc != kelcu_success)`.
/// @{
constexpr int kelcu_success = 1;   ///< the call succeeded
constexpr int kelcu_meh = 0;       ///< a neutral outcome, neither success nor failure
constexpr int kelcu_failure = -1;  ///< the call failed (some calls number their failing steps -1, -2, ...)
/// @}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();
/// One unit in the last place above the double nearest to pi, on purpose:
/// results derived from it are part of the library's documented output.
constexpr double pi = 3.1415926535897936;
constexpr float pif = 3.1415927f;

/// One-dimensional launch geometry.
struct kelcu_geometry {
  int nblocks;
  int nthreads;
};

/// Prints "<msg> :<description>" and returns 1 when a CUDA error is pending
/// (fetching it also clears it); returns 0 and prints nothing otherwise.
int cuda_errortrap(const char* msg);

/// The last CUDA error that a wrapper of the library printed its line for
/// on this host thread, cleared by the call (cudaSuccess when none). The
/// wrappers leave no error pending, so this is how a caller checks for one
/// without reading the output.
cudaError_t kelcu_reported_error();

namespace detail {

/// Makes a parameter take no part in template argument deduction, so that
/// a scalar of another type converts (v * 2 for a double vector).
template <class T>
struct type_identity {
  using type = T;
};
template <class T>
using nondeduced = typename type_identity<T>::type;

/// On the host backend device memory is host memory: a wrapper may fill a
/// device buffer by its host path instead of a launch, inside a
/// device_memory_on_host scope (device memory is open to host code
/// meanwhile, as during a copy; the emulation's checks stay on), after the
/// device's pending work. Never on a GPU.
constexpr bool device_memory_host_addressable() {
#ifdef KELCUDA_HOSTEMU
  return true;
#else
  return false;
#endif
}
/// Whether host code may fill [p, p + bytes) in place of a kernel: device
/// memory is host memory here and the range is one live allocation of the
/// current device. Anything else goes to the kernel, whose launch and
/// accesses the emulation checks and reports as a GPU would fault.
inline bool device_buffer_on_host(const void* p, std::size_t bytes) {
#ifdef KELCUDA_HOSTEMU
  return ::kelcuda::hostemu::detail::device_buffer(p, bytes);
#else
  (void)p;
  (void)bytes;
  return false;
#endif
}
class device_memory_on_host {
 public:
#ifdef KELCUDA_HOSTEMU
  device_memory_on_host() { ::kelcuda::hostemu::detail::fence_open_all(); }
  ~device_memory_on_host() { ::kelcuda::hostemu::detail::fence_close_all(); }
#else
  device_memory_on_host() {}
  ~device_memory_on_host() {}
#endif
  device_memory_on_host(const device_memory_on_host&) = delete;
  device_memory_on_host& operator=(const device_memory_on_host&) = delete;
};

#if KELCU_DEVICE_CODE
/// The grid-stride loop. Index and stride are 64-bit: with up to 2^31 - 1
/// blocks of 1024 threads an int product wraps and the loop would write
/// outside the buffer. The elements visited are those of the int loop.
__device__ inline long long global_index() { return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; }
__device__ inline long long grid_size() { return static_cast<long long>(blockDim.x) * gridDim.x; }

/// body(i) for i = global_index(), + grid_size(), ... while i < N.
template <typename Body>
__device__ inline void grid_stride(long long N, Body body) {
  const long long stride = grid_size();
  KELCU_NO_UNROLL
  for (long long i = global_index(); i < N; i += stride) body(i);
}

/// The random fills: thread i draws from its own copy of state i (every
/// launched thread has one, also those past N) and writes elements i, i + G,
/// ... The copy is not written back.
template <typename T, typename S, typename Draw>
__device__ inline void grid_fill(T* dbuff, long long N, const S* dstates, Draw draw) {
  S s = dstates[global_index()];
  grid_stride(N, [&](long long i) { dbuff[i] = draw(&s); });
}
#endif  // KELCU_DEVICE_CODE

/// Fetches the pending error; prints "<prefix><description>" when there is
/// one. True when an error was pending.
inline bool report_pending(const char* prefix) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return false;
  std::printf("%s%s\n", prefix, cudaGetErrorString(err));
  return true;
}

/// Waits for the device, then reports a rejected launch or a fault while the
/// kernel ran, whoever caused it. Wrappers use call_report instead, which
/// tells their own failures from earlier ones.
inline bool sync_and_report(const char* prefix) {
  cudaDeviceSynchronize();
  return report_pending(prefix);
}

void note_reported(cudaError_t err);
// Whether the last wrapper call on this host thread failed on its own
// account, for library code that chains wrappers.
void note_outcome(bool ok);
bool last_call_failed();

/// The CUDA bookkeeping of one wrapper call. An error left pending by
/// earlier work is taken aside at the start, so it neither fails the call
/// nor zeroes its result; the call's own failures (a failed allocation or
/// copy, a rejected launch, a fault in its kernel) decide its status. The
/// wrapper's line is printed once, at report(): for the call's own error,
/// or else for the earlier one, which the line has always shown.
class call_report {
 public:
  explicit call_report(const char* prefix) : prefix_(prefix), stale_(cudaGetLastError()) {}
  call_report(const call_report&) = delete;
  call_report& operator=(const call_report&) = delete;

  /// Records a runtime result of this call; true when it succeeded.
  bool check(cudaError_t err) {
    if (err != cudaSuccess && own_ == cudaSuccess) own_ = err;
    return err == cudaSuccess;
  }
  /// A failure of the call that is not a CUDA error (host scratch, a request
  /// the call refuses): the status fails; with a description, the line
  /// shows it in place of a runtime error's.
  void fail(const char* why = nullptr, cudaError_t as = cudaErrorInvalidValue) {
    failed_ = true;
    if (why_ == nullptr) {
      why_ = why;
      why_as_ = as;
    }
  }
  /// After a launch: the launch's configuration error, then the kernel's.
  bool sync() {
    check(cudaGetLastError());
    check(cudaDeviceSynchronize());
    return ok();
  }
  bool ok() const { return own_ == cudaSuccess && !failed_; }
  cudaError_t own_error() const { return own_; }

  /// Prints the line, leaves no error pending, and tells whether the call's
  /// own work succeeded.
  bool report() {
    cudaGetLastError();
    note_outcome(ok());
    if (own_ == cudaSuccess && why_ != nullptr) {
      std::printf("%s%s\n", prefix_, why_);
      note_reported(why_as_);
      return false;
    }
    const cudaError_t shown = own_ != cudaSuccess ? own_ : stale_;
    if (shown != cudaSuccess) {
      std::printf("%s%s\n", prefix_, cudaGetErrorString(shown));
      note_reported(shown);
    }
    return ok();
  }

 private:
  const char* prefix_;
  cudaError_t stale_;
  cudaError_t own_ = cudaSuccess;
  bool failed_ = false;
  const char* why_ = nullptr;
  cudaError_t why_as_ = cudaSuccess;
};

/// Host and device scratch of one call, released together on every path.
/// Host arrays are raw storage from the non-throwing operator new, left
/// unconstructed: a constructor run over millions of states would touch
/// every page on one thread before the call writes them anyway. The caller
/// creates each element before reading it (placement new, or a copy into
/// the bytes), so T is a trivially copyable record. Device arrays come from
/// cudaMalloc, through the call's report, so a failure is the call's own.
/// Host arrays of several megabytes are mapped on huge pages where the
/// system offers them (scratch_host_new).
void* scratch_host_new(std::size_t bytes) noexcept;
void scratch_host_delete(void* p, std::size_t bytes) noexcept;

// The scratch's device side is the call's own: in the host build it skips
// the quarantine of freed blocks, which is there for a program's pointers.
inline cudaError_t free_device(void* p) {
#ifdef KELCUDA_HOSTEMU
  return ::kelcuda::hostemu::detail::free_scratch(p);
#else
  return cudaFree(p);
#endif
}

template <typename T>
class scratch {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                "scratch holds plain records");

 public:
  scratch() = default;
  ~scratch() {
    if (host_ != nullptr) scratch_host_delete(host_, host_bytes_);
    if (dev_ != nullptr) free_device(dev_);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  /// n elements on each side; false (nothing usable) when either failed.
  bool allocate(std::size_t n, call_report& rc) {
    host_bytes_ = n * sizeof(T);
    host_ = static_cast<T*>(scratch_host_new(host_bytes_));
    if (host_ == nullptr) {
      rc.fail("out of host memory for the call's scratch", cudaErrorMemoryAllocation);
      return false;
    }
    return rc.check(cudaMalloc(reinterpret_cast<void**>(&dev_), n * sizeof(T)));
  }
  /// The device side alone.
  bool allocate_device(std::size_t n, call_report& rc) {
    return rc.check(cudaMalloc(reinterpret_cast<void**>(&dev_), n * sizeof(T)));
  }
  bool to_device(std::size_t n, call_report& rc) {
    return rc.check(cudaMemcpy(dev_, host_, n * sizeof(T), cudaMemcpyHostToDevice));
  }
  bool to_host(std::size_t n, call_report& rc) {
    return rc.check(cudaMemcpy(host_, dev_, n * sizeof(T), cudaMemcpyDeviceToHost));
  }
  T* host() const { return host_; }
  T* device() const { return dev_; }

 private:
  T* host_ = nullptr;
  std::size_t host_bytes_ = 0;
  T* dev_ = nullptr;
};

}  // namespace detail
}  // namespace kelcuda
