// A launch whose configuration is never closed: the driver names this
// file and the line of the <<<.
#include <cuda_runtime.h>

__global__ void k(int* p) { p[threadIdx.x] = 0; }

// clang-format off
int main() {
  int* p = nullptr;
  k<<<1, 32>>(p);
  return 0;
}
// clang-format on
