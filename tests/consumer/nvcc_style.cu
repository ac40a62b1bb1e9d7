// A CUDA program as written for nvcc, with nothing of the library in it:
// the host backend builds it through duverovo3_host_cuda(), the CUDA
// backend with nvcc. Each block reverses its slice in dynamic shared
// memory; a templated launch with two template arguments writes it out.
#include <cuda_runtime.h>

#include <cstdio>

template <typename T, int Scale>
__global__ void reverse_scaled(const T* in, T* out, int n) {
  extern __shared__ T s[];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) s[threadIdx.x] = in[i];
  __syncthreads();
  const int mirror = blockDim.x - 1 - threadIdx.x;
  const int j = blockIdx.x * blockDim.x + mirror;
  if (i < n && j < n) out[i] = Scale * s[mirror];
}

int main() {
  const int n = 256, threads = 64;
  int h[n];
  for (int i = 0; i < n; ++i) h[i] = i;
  int *din = NULL, *dout = NULL;
  cudaMalloc(&din, n * sizeof(int));
  cudaMalloc(&dout, n * sizeof(int));
  cudaMemcpy(din, h, n * sizeof(int), cudaMemcpyHostToDevice);
  reverse_scaled<int, 2><<<n / threads, threads, threads * sizeof(int)>>>(din, dout, n);
  cudaMemcpy(h, dout, n * sizeof(int), cudaMemcpyDeviceToHost);
  long sum = 0;
  bool ok = cudaGetLastError() == cudaSuccess;
  for (int i = 0; i < n; ++i) {
    sum += h[i];
    const int b = i / threads, t = i % threads;
    ok = ok && h[i] == 2 * (b * threads + threads - 1 - t);
  }
  cudaFree(din);
  cudaFree(dout);
  std::printf("nvcc_style: sum %ld, reversed %s\n", sum, ok ? "yes" : "no");
  return ok ? 0 : 1;
}
