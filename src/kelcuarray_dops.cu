#include <cmath>
#include <ctime>
#include <new>

#include "kelcuarray.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandlcg.hpp"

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

namespace kelcuda {

namespace {

struct dpr32_uniform {
  __host__ __device__ float operator()(int* s) const { return random::lcg::dpr32_randf(s); }
};
struct dpr32_normal {
  __host__ __device__ float operator()(int* s) const { return random::lcg::dpr32_randnf(s); }
};

// The host side of both LCG fills; launch(dseeds) starts the kernel.
template <typename Launch>
void dpr32_fill(float* dbuff, int N, int* seed, int nblocks, int nthreads, Launch launch) {
  if (dbuff == nullptr || N <= 0) return;
  static const char prefix[] = "kelcu::dbuff_rand_dpr32 error: ";
  const long long G64 = static_cast<long long>(nblocks) * nthreads;
  if (nblocks <= 0 || nthreads <= 0) {
    // No seed array for an empty geometry: the runtime rejects the launch
    // and the line reports it.
    launch(static_cast<int*>(nullptr));
    detail::sync_and_report(prefix);
    return;
  }
  if (G64 > 0x7fffffffLL) return;  // more seeds than an int counts: as a failed allocation
  const int G = static_cast<int>(G64);
  int* hseeds = new (std::nothrow) int[G];
  if (hseeds == nullptr) return;
  int* dseeds = nullptr;
  if (cudaMalloc(&dseeds, sizeof(int) * static_cast<size_t>(G)) != cudaSuccess) {
    detail::report_pending(prefix);
    delete[] hseeds;
    return;
  }
  int s = seed ? *seed : 1;
  for (int j = 0; j < G; ++j) {
    s = static_cast<int>(static_cast<unsigned int>(s) + static_cast<unsigned int>(j) + 1u);
    random::lcg::dpr32_nextseed(&s);
    hseeds[j] = s;
  }
  if (cudaMemcpy(dseeds, hseeds, sizeof(int) * static_cast<size_t>(G), cudaMemcpyHostToDevice) != cudaSuccess) {
    detail::report_pending(prefix);
  } else {
    if (seed) *seed = s;
    launch(dseeds);
    detail::sync_and_report(prefix);
  }
  cudaFree(dseeds);
  delete[] hseeds;
}

}  // namespace

__global__ void dbuff_rand_dpr32_kf(float* dbuff, int N, int* dseeds) {
  detail::grid_fill(dbuff, N, dseeds, dpr32_uniform());
}
__global__ void dbuff_rand_dpr32n_kf(float* dbuff, int N, int* dseeds) {
  detail::grid_fill(dbuff, N, dseeds, dpr32_normal());
}

void dbuff_rand_dpr32(float* dbuff, int N, int* seed, int nblocks, int nthreads) {
  dpr32_fill(dbuff, N, seed, nblocks, nthreads, [&](int* ds) {
    KELCU_LAUNCH(dbuff_rand_dpr32_kf, nblocks, nthreads)(dbuff, N, ds);
  });
}

void dbuff_rand_dpr32n(float* dbuff, int N, int* seed, int nblocks, int nthreads) {
  dpr32_fill(dbuff, N, seed, nblocks, nthreads, [&](int* ds) {
    KELCU_LAUNCH(dbuff_rand_dpr32n_kf, nblocks, nthreads)(dbuff, N, ds);
  });
}

void dbuff_rand_dpr64(float*, int, long*, int, int) {}

void test_dbuff_rand_dpr32() {
  std::printf("Tests of dbuff_rand_dpr32...\n");
  const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
  FILE* fp = std::fopen(path, "w+");
  if (fp == nullptr) {
    std::printf("Error: Could not open %s for writing.\n", path);
    return;
  }
  const int n = 5000;
  cuarray<float> data;
  cuarray<int> shape;
  data.resize(n * n);
  shape.resize(2);
  shape.data[0] = n;
  shape.data[1] = n;
  float* dbuff = nullptr;
  cudaMalloc(&dbuff, sizeof(float) * n * n);
  int seed = 15;
  const char* names[2] = {"dbuff_rand_dpr32", "dbuff_rand_dpr32n"};
  for (int pass = 0; pass < 2; ++pass) {
    std::clock_t t0 = std::clock();
    if (pass == 0)
      dbuff_rand_dpr32(dbuff, n * n, &seed, kelcu_defnblocks, kelcu_defnthreads);
    else
      dbuff_rand_dpr32n(dbuff, n * n, &seed, kelcu_defnblocks, kelcu_defnthreads);
    std::clock_t t1 = std::clock();
    if (dbuff != nullptr) cudaMemcpy(data.data, dbuff, sizeof(float) * n * n, cudaMemcpyDeviceToHost);
    std::clock_t t2 = std::clock();
    std::printf("%s exec time: %1.3f msec\n", names[pass], (t1 - t0) / 1000000.0 * 1000.0);
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", n, n, (t2 - t1) / 1000000.0 * 1000.0);
    fwrite_ndarray(fp, &shape, &data);
  }
  std::fclose(fp);
  cudaFree(dbuff);
}

}  // namespace kelcuda
