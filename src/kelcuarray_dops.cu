#include "kelcuarray_dops.hpp"

#include <cmath>

namespace kelcuda {

template <typename T>
__global__ void dbuff_sum_kf(T* dbuff, int N, T* partialsums) {
  int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  int stride = blockDim.x * gridDim.x;
  T acc = T(0);
  for (int i = i0; i < N; i += stride) acc = acc + dbuff[i];
  partialsums[i0] = acc;
}

template <typename T>
__global__ void dbuff_minmax_kf(T* dbuff, int N, T* maxs, T* mins) {
  int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  int stride = blockDim.x * gridDim.x;
  if (i0 >= N) return;
  T mx = dbuff[i0];
  T mn = mx;
  for (int i = i0 + stride; i < N; i += stride) {
    T v = dbuff[i];
    if (v > mx) mx = v;
    if (v < mn) mn = v;
  }
  maxs[i0] = mx;
  mins[i0] = mn;
}

template <typename T>
__global__ void dbuff_setall_kf(T* dbuff, int N, T val) {
  int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  int stride = blockDim.x * gridDim.x;
  for (int i = i0; i < N; i += stride) dbuff[i] = val;
}

namespace {

// Brings G device slots back into the host slots; false when the copy
// failed (reported with the wrapper's line).
template <typename T>
bool fetch_partials(T* host, const T* dev, int G, const char* prefix) {
  if (cudaMemcpy(host, dev, sizeof(T) * G, cudaMemcpyDeviceToHost) == cudaSuccess) return true;
  detail::report_pending(prefix);
  return false;
}

// When the device part failed (allocation, launch, kernel or copy back) the
// host slots are all zero, so the result is a defined 0 rather than values
// of uninitialised memory.
template <typename T>
void zero_partials(T* host, int G) {
  for (int t = 0; t < G; ++t) host[t] = T(0);
}

}  // namespace

template <typename T>
T dbuff_sum(T* dbuff, int N) {
  if (dbuff == nullptr || N < 1) return T(0);
  static const char prefix[] = "kelcu::dbuff_sum error: ";
  const kelcu_geometry g = dbuff_sum_geometry(N);
  const int G = g.nblocks * g.nthreads;
  T* hpartial = new T[G];
  T* dpartial = nullptr;
  if (cudaMalloc(&dpartial, sizeof(T) * G) == cudaSuccess)
    KELCU_LAUNCH(dbuff_sum_kf<T>, g.nblocks, g.nthreads)(dbuff, N, dpartial);
  bool ok = !detail::sync_and_report(prefix) && dpartial != nullptr;
  if (ok) ok = fetch_partials(hpartial, dpartial, G, prefix);
  if (!ok) zero_partials(hpartial, G);
  T s = T(0);
  for (int t = 0; t < G; ++t) s = s + hpartial[t];
  cudaFree(dpartial);
  delete[] hpartial;
  return s;
}

template <typename T>
void dbuff_minmax(T* dbuff, int N, T* min, T* max) {
  if (dbuff == nullptr || N <= 0) {
    if (min) *min = T(0);
    if (max) *max = T(0);
    return;
  }
  static const char prefix[] = "kelcu::dbuff_minmax error: ";
  const kelcu_geometry g = dbuff_minmax_geometry(N);
  const int G = g.nblocks * g.nthreads;
  T* hmaxs = new T[G];
  T* hmins = new T[G];
  T* dmaxs = nullptr;
  T* dmins = nullptr;
  if (cudaMalloc(&dmaxs, sizeof(T) * G) == cudaSuccess && cudaMalloc(&dmins, sizeof(T) * G) == cudaSuccess)
    KELCU_LAUNCH(dbuff_minmax_kf<T>, g.nblocks, g.nthreads)(dbuff, N, dmaxs, dmins);
  bool ok = !detail::sync_and_report(prefix) && dmins != nullptr;
  if (ok) ok = fetch_partials(hmaxs, dmaxs, G, prefix) && fetch_partials(hmins, dmins, G, prefix);
  if (!ok) {
    zero_partials(hmaxs, G);
    zero_partials(hmins, G);
  }
  T mx = hmaxs[0];
  T mn = hmins[0];
  for (int t = 1; t < G; ++t) {
    if (hmaxs[t] > mx) mx = hmaxs[t];
    if (hmins[t] < mn) mn = hmins[t];
  }
  if (max) *max = mx;
  if (min) *min = mn;
  cudaFree(dmaxs);
  cudaFree(dmins);
  delete[] hmaxs;
  delete[] hmins;
}

template <typename T>
void dbuff_setall(T* dbuff, int N, T val, int nblocks, int nthreads) {
  if (dbuff == nullptr || N <= 0) return;
  KELCU_LAUNCH(dbuff_setall_kf<T>, nblocks, nthreads)(dbuff, N, val);
  detail::sync_and_report("kelcu::dbuff_setall error: ");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

}  // namespace kelcuda
