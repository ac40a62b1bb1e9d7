// The launch is in an included header; the host code that checks it is in
// a .cpp file linked beside.
#include <cuda_runtime.h>

#include "header_kernels.cuh"

int iota_on_device(long long* host, int n, long long start) {
  long long* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(long long)) != cudaSuccess) return 1;
  cudaStream_t s;
  cudaStreamCreate(&s);
  if (launch_iota(d, n, start, s) != cudaSuccess) return 1;
  cudaStreamSynchronize(s);
  cudaStreamDestroy(s);
  cudaMemcpy(host, d, n * sizeof(long long), cudaMemcpyDeviceToHost);
  cudaFree(d);
  return cudaGetLastError() != cudaSuccess;
}
