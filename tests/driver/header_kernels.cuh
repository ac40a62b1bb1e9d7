// A header with kernels and the launch itself, included by a .cu file.
#pragma once

template <typename T>
__global__ void iota_kernel(T* out, int n, T start = T(0)) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = start + T(i);
}

template <typename T>
inline cudaError_t launch_iota(T* out, int n, T start, cudaStream_t s) {
  iota_kernel<<<(n + 127) / 128, 128, 0, s>>>(out, n, start);
  return cudaGetLastError();
}
