// A shared object that links the host library: fills and reduces a device
// buffer, so the emulated runtime, its thread-local state and the pool all
// run from inside a dlopen'ed module.
#include <cuda_runtime.h>

#include "kelcuarray_dops.hpp"
#include "kelcuphilox.hpp"

extern "C" __attribute__((visibility("default"))) double duverovo3_plugin_sum(int n) {
  float* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) return -1;
  kelcuda::dbuff_setall(d, n, 2.0f, 4, 32);
  const double sum = kelcuda::dbuff_sum(d, n);
  cudaFree(d);
  return sum;
}

extern "C" __attribute__((visibility("default"))) unsigned duverovo3_plugin_word(unsigned long long w) {
  unsigned out[3] = {0, 0, 0};
  kelcuda::random::philox_stream s{7, w - 1};
  kelcuda::random::hbuff_philox_u32(out, 3, &s);
  return out[1];
}
