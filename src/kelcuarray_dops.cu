#include <cmath>
#include <cstddef>
#include <ctime>
#include <new>

#include "kelcuarray.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandlcg.hpp"

namespace kelcuda {

// The reductions' loops: each thread issues eight strided loads before it
// combines them, in the order of the plain grid-stride loop, so the loads
// are in flight together while the result keeps every bit.
constexpr int kelcu_loads_in_flight = 8;

template <typename T>
__global__ void dbuff_sum_kf(T* dbuff, int N, T* partialsums) {
  const long long i0 = detail::global_index();
  const long long stride = detail::grid_size();
  T acc = T(0);
  long long i = i0;
  for (; i + (kelcu_loads_in_flight - 1) * stride < N; i += kelcu_loads_in_flight * stride) {
    T v[kelcu_loads_in_flight];
    KELCU_UNROLL
    for (int k = 0; k < kelcu_loads_in_flight; ++k) v[k] = dbuff[i + k * stride];
    KELCU_UNROLL
    for (int k = 0; k < kelcu_loads_in_flight; ++k) acc = acc + v[k];
  }
  KELCU_NO_UNROLL
  for (; i < N; i += stride) acc = acc + dbuff[i];
  partialsums[i0] = acc;
}

template <typename T>
__global__ void dbuff_minmax_kf(T* dbuff, int N, T* maxs, T* mins) {
  const long long i0 = detail::global_index();
  const long long stride = detail::grid_size();
  if (i0 >= N) return;
  T mx = dbuff[i0];
  T mn = mx;
  long long i = i0 + stride;
  for (; i + (kelcu_loads_in_flight - 1) * stride < N; i += kelcu_loads_in_flight * stride) {
    T v[kelcu_loads_in_flight];
    KELCU_UNROLL
    for (int k = 0; k < kelcu_loads_in_flight; ++k) v[k] = dbuff[i + k * stride];
    KELCU_UNROLL
    for (int k = 0; k < kelcu_loads_in_flight; ++k) {
      if (v[k] > mx) mx = v[k];
      if (v[k] < mn) mn = v[k];
    }
  }
  KELCU_NO_UNROLL
  for (; i < N; i += stride) {
    T v = dbuff[i];
    if (v > mx) mx = v;
    if (v < mn) mn = v;
  }
  maxs[i0] = mx;
  mins[i0] = mn;
}

template <typename T>
__global__ void dbuff_setall_kf(T* dbuff, int N, T val) {
  detail::grid_stride(N, [&](long long i) { dbuff[i] = val; });
}

// The reductions: guards, scratch, launch, report. A result is computed
// only from partials of a launch that ran; otherwise it is 0.
template <typename T>
T dbuff_sum(T* dbuff, int N) {
  if (dbuff == nullptr || N < 1) return T(0);
  detail::call_report rc("kelcu::dbuff_sum error: ");
  const kelcu_geometry g = dbuff_sum_geometry(N);
  const std::size_t G = static_cast<std::size_t>(g.nblocks) * g.nthreads;
  detail::scratch<T> partial;
  T s = T(0);
  if (partial.allocate(G, rc)) {
    KELCU_LAUNCH(dbuff_sum_kf<T>, g.nblocks, g.nthreads)(dbuff, N, partial.device());
    if (rc.sync() && partial.to_host(G, rc))
      for (std::size_t t = 0; t < G; ++t) s = s + partial.host()[t];
  }
  rc.report();
  return s;
}

template <typename T>
void dbuff_minmax(T* dbuff, int N, T* min, T* max) {
  T mx = T(0);
  T mn = T(0);
  if (dbuff != nullptr && N > 0) {
    detail::call_report rc("kelcu::dbuff_minmax error: ");
    const kelcu_geometry g = dbuff_minmax_geometry(N);
    const std::size_t G = static_cast<std::size_t>(g.nblocks) * g.nthreads;
    // Maxima in the first G slots, minima in the next G.
    detail::scratch<T> partial;
    if (partial.allocate(2 * G, rc)) {
      KELCU_LAUNCH(dbuff_minmax_kf<T>, g.nblocks, g.nthreads)(dbuff, N, partial.device(), partial.device() + G);
      if (rc.sync() && partial.to_host(2 * G, rc)) {
        const T* maxs = partial.host();
        const T* mins = partial.host() + G;
        mx = maxs[0];
        mn = mins[0];
        for (std::size_t t = 1; t < G; ++t) {
          if (maxs[t] > mx) mx = maxs[t];
          if (mins[t] < mn) mn = mins[t];
        }
      }
    }
    rc.report();
  }
  if (max) *max = mx;
  if (min) *min = mn;
}

template <typename T>
void dbuff_setall(T* dbuff, int N, T val, int nblocks, int nthreads) {
  if (dbuff == nullptr || N <= 0) return;
  detail::call_report rc("kelcu::dbuff_setall error: ");
  KELCU_LAUNCH(dbuff_setall_kf<T>, nblocks, nthreads)(dbuff, N, val);
  rc.sync();
  rc.report();
}

#define KELCU_DOPS_INSTANTIATE(T)                               \
  template T dbuff_sum<T>(T*, int);                             \
  template void dbuff_minmax<T>(T*, int, T*, T*);               \
  template void dbuff_setall<T>(T*, int, T, int, int);          \
  template __global__ void dbuff_sum_kf<T>(T*, int, T*);        \
  template __global__ void dbuff_minmax_kf<T>(T*, int, T*, T*); \
  template __global__ void dbuff_setall_kf<T>(T*, int, T);
KELCU_DOPS_INSTANTIATE(float)
KELCU_DOPS_INSTANTIATE(double)
KELCU_DOPS_INSTANTIATE(int)
#undef KELCU_DOPS_INSTANTIATE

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
  detail::call_report rc("kelcu::dbuff_rand_dpr32 error: ");
  const long long G64 = static_cast<long long>(nblocks) * nthreads;
  if (nblocks <= 0 || nthreads <= 0) {
    // No seed array for an empty geometry: the runtime rejects the launch
    // and the line reports it.
    launch(static_cast<int*>(nullptr));
    rc.sync();
    rc.report();
    return;
  }
  if (G64 > 0x7fffffffLL) {
    // One 32-bit seed derivation per thread: past 2^31 - 1 threads the
    // derivation's index would wrap.
    rc.fail("launch geometry has more than 2147483647 threads (nblocks x nthreads), one seed each",
            cudaErrorInvalidConfiguration);
    rc.report();
    return;
  }
  const std::size_t G = static_cast<std::size_t>(G64);
  detail::scratch<int> seeds;
  if (seeds.allocate(G, rc)) {
    int s = seed ? *seed : 1;
    int* h = seeds.host();
    for (std::size_t j = 0; j < G; ++j) {
      s = static_cast<int>(static_cast<unsigned int>(s) + static_cast<unsigned int>(j) + 1u);
      random::lcg::dpr32_nextseed(&s);
      h[j] = s;
    }
    if (seeds.to_device(G, rc)) {
      if (seed) *seed = s;
      launch(seeds.device());
      rc.sync();
    }
  }
  rc.report();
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
  // A record is written only from a fill that ran and was copied back:
  // zeros or stale bytes must not pass for random numbers.
  const char* cuda_line = "test_dbuff_rand_dpr32: cuda error %s\n";
  float* dbuff = nullptr;
  bool written = true;
  if (cudaError_t e = cudaMalloc(&dbuff, sizeof(float) * n * n)) {
    std::printf(cuda_line, cudaGetErrorString(e));
    cudaGetLastError();
    dbuff = nullptr;
    written = false;
  }
  int seed = 15;
  const char* names[2] = {"dbuff_rand_dpr32", "dbuff_rand_dpr32n"};
  for (int pass = 0; written && pass < 2; ++pass) {
    std::clock_t t0 = std::clock();
    if (pass == 0)
      dbuff_rand_dpr32(dbuff, n * n, &seed, kelcu_defnblocks, kelcu_defnthreads);
    else
      dbuff_rand_dpr32n(dbuff, n * n, &seed, kelcu_defnblocks, kelcu_defnthreads);
    const bool filled = !detail::last_call_failed();
    std::clock_t t1 = std::clock();
    const cudaError_t copied = cudaMemcpy(data.data, dbuff, sizeof(float) * n * n, cudaMemcpyDeviceToHost);
    std::clock_t t2 = std::clock();
    std::printf("%s exec time: %1.3f msec\n", names[pass], (t1 - t0) / 1000000.0 * 1000.0);
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", n, n, (t2 - t1) / 1000000.0 * 1000.0);
    if (copied != cudaSuccess) {
      std::printf(cuda_line, cudaGetErrorString(copied));
      cudaGetLastError();
    }
    if (!filled || copied != cudaSuccess || fwrite_ndarray(fp, &shape, &data) != kelcu_success) written = false;
  }
  if (std::fclose(fp) != 0) written = false;
  if (!written) std::printf("Error: Could not write %s (the records are incomplete).\n", path);
  cudaFree(dbuff);
}

}  // namespace kelcuda
