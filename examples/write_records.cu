// Writes a kernel's output straight from device memory as a .npy file,
// which numpy.load opens, and the same values as an ndarray record, which
// duverovo3.read_records reads (read_records.py beside this file).
#include <cstdio>
#include <duverovo3/kelcuarray.hpp>

using kelcuda::cuarray;

// grid[i][j] = i * 10 + j, a 4 x 6 array in C order.
__global__ void grid_kf(float* out, int rows, int cols) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < rows * cols) out[k] = static_cast<float>((k / cols) * 10 + k % cols);
}

int main(int argc, char** argv) {
  const char* npy = argc > 1 ? argv[1] : "grid.npy";
  const char* rec = argc > 2 ? argv[2] : "grid.bin";
  const int rows = 4, cols = 6, n = rows * cols;
  cuarray<int> shape;
  shape.resize(2);
  shape.data[0] = rows;
  shape.data[1] = cols;

  float* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) {
    std::printf("write_records: no device memory\n");
    return 0;
  }
  KELCU_LAUNCH(grid_kf, 1, 32)(d, rows, cols);
  cudaDeviceSynchronize();

  std::FILE* f = std::fopen(npy, "wb");
  const int r1 = f ? kelcuda::dbuff_fwrite_npy(f, &shape, d, n) : kelcuda::kelcu_failure;
  if (f) std::fclose(f);

  // The ndarray record takes a host array.
  cuarray<float> host;
  host.resize(n);
  cudaMemcpy(host.data, d, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(d);
  f = std::fopen(rec, "wb");
  const int r2 = f ? kelcuda::fwrite_ndarray(f, &shape, &host) : kelcuda::kelcu_failure;
  if (f) std::fclose(f);
  // Status values: 1 success, 0 meh, -1 failure; compare, never test truth.
  std::printf("write_records: npy %s, record %s\n", r1 == kelcuda::kelcu_success ? "written" : "FAILED",
              r2 == kelcuda::kelcu_success ? "written" : "FAILED");
  return r1 == kelcuda::kelcu_success && r2 == kelcuda::kelcu_success ? 0 : 1;
}
