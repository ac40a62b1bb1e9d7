// Writes the device fills' records that the main job's picture shows
// beside the LCG fills: the xoroshiro fills (dbuff_randf, dbuff_randnf) of
// one seeded state, then the Philox fills (dbuff_philox_uniformf,
// dbuff_philox_normalf) of one stream, each 2048 x 2048 values, to
// test_scripts/test_dbuff_fills.bin in the working directory.
#include <cstdio>

#include "kelcuarray.hpp"
#include "kelcuphilox.hpp"
#include "kelcurandom1_dbuff.hpp"

namespace kr = kelcuda::random;
using kelcuda::cuarray;

namespace {

// Fills n values on the device with fill, brings them back and appends
// them as one record of the given shape.
template <typename Fill>
bool append_fill(std::FILE* f, const cuarray<int>& shape, int n, Fill fill) {
  cuarray<float> host;
  host.resize(n);
  float* d = nullptr;
  bool ok = cudaMalloc(&d, sizeof(float) * n) == cudaSuccess;
  ok = ok && fill(d, n) == kelcuda::kelcu_success;
  ok = ok && cudaMemcpy(host.data, d, sizeof(float) * n, cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaFree(d);
  return ok && kelcuda::fwrite_ndarray(f, &shape, &host) == kelcuda::kelcu_success;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "test_scripts/test_dbuff_fills.bin";
  const int side = 2048, n = side * side;
  cuarray<int> shape;
  shape.resize(2);
  shape.data[0] = shape.data[1] = side;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::printf("fill_records: cannot open %s\n", path);
    return 1;
  }
  kr::xs64ss_state state(1234u);
  bool ok = append_fill(f, shape, n, [&](float* d, int m) { return kr::dbuff_randf(d, m, &state); });
  ok = ok && append_fill(f, shape, n, [&](float* d, int m) { return kr::dbuff_randnf(d, m, &state); });
  kr::philox_stream stream{1234u, 0};
  ok = ok && append_fill(f, shape, n, [&](float* d, int m) { return kr::dbuff_philox_uniformf(d, m, &stream); });
  ok = ok &&
       append_fill(f, shape, n, [&](float* d, int m) { return kr::dbuff_philox_normalf(d, m, 0.0f, 1.0f, &stream); });
  ok = std::fclose(f) == 0 && ok;
  std::printf("fill_records: %s %s\n", path, ok ? "written" : "FAILED");
  return ok ? 0 : 1;
}
