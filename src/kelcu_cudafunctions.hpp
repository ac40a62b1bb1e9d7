// Common header of the library: the platform (the CUDA runtime, or the host
// emulation in the host build), the shared constants and status codes, the
// error trap and the kernel launch macro. No other file includes the
// platform headers directly.
#pragma once

#ifdef KELCUDA_HOSTEMU
#include "hostemu/kelcu_hostemu.hpp"
#else
#include <cuda_runtime.h>
#endif

#include <cstdio>
#include <limits>

// KELCU_LAUNCH(kernel, nblocks, nthreads)(args...) launches a one-dimensional
// grid on the default stream. The launch itself reports nothing; errors show
// up in cudaGetLastError like any launch.
#ifdef KELCUDA_HOSTEMU
#define KELCU_LAUNCH(kernel, nblocks, nthreads) ::kelcuda::hostemu::make_launcher(kernel, dim3(nblocks), dim3(nthreads))
#else
#define KELCU_LAUNCH(kernel, nblocks, nthreads) kernel<<<(nblocks), (nthreads)>>>
#endif

namespace kelcuda {

// constexpr scalars have internal linkage and are usable in device code as
// plain immediates, so host and device read the same bits.
constexpr int kelcu_defnblocks = 256;
constexpr int kelcu_defnthreads = 512;
constexpr int kelcu_defcputhreads = 8;

constexpr int kelcu_success = 1;
constexpr int kelcu_meh = 0;
constexpr int kelcu_failure = -1;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();
// One unit in the last place above the double nearest to pi, on purpose:
// results derived from it are part of the library's documented output.
constexpr double pi = 3.1415926535897936;
constexpr float pif = 3.1415927f;

// One-dimensional launch geometry.
struct kelcu_geometry {
  int nblocks;
  int nthreads;
};

// Prints "<msg> :<description>" and returns 1 when a CUDA error is pending
// (fetching it also clears it); returns 0 and prints nothing otherwise.
int cuda_errortrap(const char* msg);

namespace detail {

// Makes a parameter take no part in template argument deduction, so that
// a scalar of another type converts (v * 2 for a double vector).
template <class T>
struct type_identity {
  using type = T;
};
template <class T>
using nondeduced = typename type_identity<T>::type;

// The grid-stride loop of the random fills: thread i draws from its own
// copy of state i (every launched thread has one, also those past N) and
// writes elements i, i + G, ... The copy is not written back.
template <typename T, typename S, typename Draw>
__device__ inline void grid_fill(T* dbuff, int N, const S* dstates, Draw draw) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  S s = dstates[i];
  for (; i < N; i += blockDim.x * gridDim.x) dbuff[i] = draw(&s);
}

// Fetches the pending error; prints "<prefix><description>" when there is
// one. True when an error was pending.
inline bool report_pending(const char* prefix) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return false;
  std::printf("%s%s\n", prefix, cudaGetErrorString(err));
  return true;
}

// The end of every wrapper's device part: wait for the device, then report
// both a rejected launch and a fault while the kernel ran.
inline bool sync_and_report(const char* prefix) {
  cudaDeviceSynchronize();
  return report_pending(prefix);
}

}  // namespace detail
}  // namespace kelcuda
