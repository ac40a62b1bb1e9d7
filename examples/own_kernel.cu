// Your own kernel over a cuarray: send the array to the device, launch
// with the library's macro (<<<...>>> on a GPU, the emulation on the host
// backend), reduce the result with a library wrapper.
#include <cstdio>
#include <duverovo3/kelcuarray.hpp>
#include <duverovo3/kelcuarray_dops.hpp>

using kelcuda::cuarray;

// The kernel receives the whole array through one pointer: length and data
// live in device memory. A grid-stride loop covers any grid size.
__global__ void square_plus_one_kf(const cuarray<float>* a, float* out) {
  const int stride = blockDim.x * gridDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < a->length; i += stride)
    out[i] = a->data[i] * a->data[i] + 1.0f;
}

int main() {
  cuarray<float> a;
  a.resize(100);
  for (int i = 0; i < a.length; ++i) a.data[i] = static_cast<float>(i);

  cuarray<float>* da = nullptr;  // the device copy: header and elements
  float* dout = nullptr;
  if (a.device_send(&da) != kelcuda::kelcu_success || cudaMalloc(&dout, a.length * sizeof(float)) != cudaSuccess) {
    std::printf("own_kernel: no device memory (%s)\n", cudaGetErrorString(cudaGetLastError()));
    return 0;
  }
  KELCU_LAUNCH(square_plus_one_kf, 4, 32)(da, dout);
  cudaDeviceSynchronize();
  if (kelcuda::cuda_errortrap("own_kernel")) return 1;

  // sum of i^2 + 1 for i < 100 = 328350 + 100
  std::printf("own_kernel: sum %.0f\n", static_cast<double>(kelcuda::dbuff_sum(dout, a.length)));
  cudaFree(dout);
  a.device_free(&da);
  return 0;
}
