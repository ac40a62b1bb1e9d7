// Fills a device buffer with its own kernel, launched through the library's
// macro, and reduces it with the library. The kernel uses the CUDA language
// the host backend emulates: the runtime header, shared memory, a barrier and
// cooperative groups.
// Includes one header in the prefixed form and one in the flat form that
// older code uses.
#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>
#include <duverovo3/kelcu_version.hpp>

#include "kelcuarray_dops.hpp"

// Each block passes its slice through shared memory in reverse order: a
// thread reads back what its mirror thread stored.
__global__ void iota_kf(float* out, int n) {
  __shared__ float s[8];
  const int base = blockIdx.x * blockDim.x;
  const int t = threadIdx.x, mirror = blockDim.x - 1 - threadIdx.x;
  for (int b = base; b < n; b += blockDim.x * gridDim.x) {
    s[t] = static_cast<float>(b + mirror);
    __syncthreads();
    if (b + t < n) out[b + t] = s[mirror];
    cooperative_groups::this_thread_block().sync();
  }
}

int main() {
  // Headers and archive from the same install.
  if (std::strcmp(kelcuda::version(), DUVEROVO3_VERSION_STRING) != 0) {
    std::printf("consumer: headers %s, library %s\n", DUVEROVO3_VERSION_STRING, kelcuda::version());
    return 1;
  }
  const int n = 100;
  float* d = nullptr;
  cudaMalloc(&d, n * sizeof(float));
  KELCU_LAUNCH(iota_kf, 4, 8)(d, n);
  cudaDeviceSynchronize();
  if (kelcuda::cuda_errortrap("consumer")) return 0;  // no device: reported, nothing to check
  float mn = 0, mx = 0;
  kelcuda::dbuff_minmax(d, n, &mn, &mx);
  std::printf("consumer: sum %g min %g max %g\n", kelcuda::dbuff_sum(d, n), mn, mx);
  cudaFree(d);
  return 0;
}
