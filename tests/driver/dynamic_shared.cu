// extern __shared__ in the forms CUDA programs use: several arrays of
// different types aliasing one block's dynamic shared memory, __align__
// before and after the type, a template element type, the typed view of a
// templated struct, and an array at namespace scope. Each block sums its
// part through shared memory; the sums are checked on the host.
#include <cuda_runtime.h>

#include <cstdio>
#include <vector>

extern __shared__ float ns_shared[];  // namespace scope

template <typename T>
struct SharedView {
  __device__ operator T*() {
    extern __shared__ __align__(sizeof(T)) unsigned char raw_smem[];
    return reinterpret_cast<T*>(raw_smem);
  }
};

template <typename T>
__device__ T tree_sum(volatile T* s, unsigned tid, unsigned n) {
  for (unsigned half = n / 2; half > 0; half /= 2) {
    if (tid < half) s[tid] = s[tid] + s[tid + half];
    __syncthreads();
  }
  return s[0];
}

template <typename T>
__global__ void block_sums(const T* in, T* out) {
  T* s = SharedView<T>();
  extern __shared__ T same[];  // the same bytes under a template type
  const unsigned tid = threadIdx.x;
  s[tid] = in[blockIdx.x * blockDim.x + tid];
  __syncthreads();
  const T total = tree_sum(same, tid, blockDim.x);
  if (tid == 0) out[blockIdx.x] = total;
}

struct pair_t {
  int a;
  float b;
};

// Two typed views of one buffer: the ints after the pairs.
__global__ void two_views(int* out) {
  extern __shared__ pair_t pairs[];
  extern __shared__ int __align__(8) words[];
  const unsigned t = threadIdx.x;
  pairs[t].a = int(t);
  pairs[t].b = 0.5f * t;
  __syncthreads();
  // pairs[t] occupies words[2 t] and words[2 t + 1]
  out[t] = words[2 * t] + int(2 * reinterpret_cast<float*>(words)[2 * t + 1]);
  if (&words[0] != &pairs[0].a) out[t] = -1;
}

__global__ void namespace_scope(float* out) {
  ns_shared[threadIdx.x] = float(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = ns_shared[blockDim.x - 1 - threadIdx.x] + (ns_shared + 1)[0];
}

int main() {
  const int blocks = 8, threads = 64, n = blocks * threads;
  std::vector<double> h(n);
  for (int i = 0; i < n; ++i) h[i] = i % 13;
  double *din, *dout;
  cudaMalloc(&din, n * sizeof(double));
  cudaMalloc(&dout, blocks * sizeof(double));
  cudaMemcpy(din, h.data(), n * sizeof(double), cudaMemcpyHostToDevice);
  block_sums<<<blocks, threads, threads * sizeof(double)>>>(din, dout);
  std::vector<double> sums(blocks);
  cudaMemcpy(sums.data(), dout, blocks * sizeof(double), cudaMemcpyDeviceToHost);
  for (int b = 0; b < blocks; ++b) {
    double want = 0;
    for (int t = 0; t < threads; ++t) want += (b * threads + t) % 13;
    if (sums[b] != want) return std::printf("block_sums: block %d gave %g, not %g\n", b, sums[b], want), 1;
  }

  int* dw;
  cudaMalloc(&dw, threads * sizeof(int));
  two_views<<<1, threads, threads * sizeof(pair_t)>>>(dw);
  std::vector<int> w(threads);
  cudaMemcpy(w.data(), dw, threads * sizeof(int), cudaMemcpyDeviceToHost);
  for (int t = 0; t < threads; ++t)
    if (w[t] != 2 * t) return std::printf("two_views: thread %d gave %d\n", t, w[t]), 1;

  float* df;
  cudaMalloc(&df, 32 * sizeof(float));
  namespace_scope<<<1, 32, 32 * sizeof(float)>>>(df);
  std::vector<float> f(32);
  cudaMemcpy(f.data(), df, 32 * sizeof(float), cudaMemcpyDeviceToHost);
  for (int t = 0; t < 32; ++t)
    if (f[t] != float(31 - t) + 1.0f) return std::printf("namespace_scope: thread %d gave %g\n", t, f[t]), 1;

  // More than the default 48 KiB once the kernel's attribute allows it.
  const int big = 64 * 1024;
  block_sums<<<1, threads, big>>>(din, dout);
  if (cudaGetLastError() != cudaErrorInvalidConfiguration) return std::printf("64 KiB without the attribute ran\n"), 1;
  cudaFuncSetAttribute(block_sums<double>, cudaFuncAttributeMaxDynamicSharedMemorySize, big);
  block_sums<<<1, threads, big>>>(din, dout);
  if (cudaError_t e = cudaGetLastError())
    return std::printf("64 KiB with the attribute: %s\n", cudaGetErrorString(e)), 1;

  cudaFree(din);
  cudaFree(dout);
  cudaFree(dw);
  cudaFree(df);
  if (cudaError_t e = cudaGetLastError()) return std::printf("%s\n", cudaGetErrorString(e)), 1;
  std::printf("dynamic_shared: all views agree\n");
  return 0;
}
