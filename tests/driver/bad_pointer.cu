// A host array passed to a kernel is reported at the launch, with the
// argument's position counted as written (the 0 before it included); the
// kernel does not run. The correct twin is every launch of launches.cu.
#include <cuda_runtime.h>

#include <cstdio>

__global__ void copy(int n, const float* in, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in != nullptr ? in[i] : 1.0f;
}

int main() {
  static float host[64];
  copy<<<1, 64>>>(64, 0, host);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaErrorIllegalAddress) return std::printf("bad_pointer: launch gave %s\n", cudaGetErrorName(e)), 1;
  if (host[0] != 0.0f) return std::printf("bad_pointer: the kernel ran\n"), 1;
  std::printf("bad_pointer: reported, kernel not run\n");
  return 0;
}
