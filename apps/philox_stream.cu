// Writes the raw 32-bit words of a Philox stream to standard output until
// the reader stops, for test batteries that read a pipe (dieharder -g 200).
//   philox_stream [host|device] [seed]
// host: hbuff_philox_u32; device: dbuff_philox_u32 (on the host backend,
// the emulated device), copied back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelcuphilox.hpp"

int main(int argc, char** argv) {
  const bool device = argc > 1 && std::strcmp(argv[1], "device") == 0;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
  const long long n = 1 << 20;
  std::vector<unsigned int> buf(n);
  unsigned int* d = nullptr;
  if (device && cudaMalloc(&d, n * sizeof(unsigned int)) != cudaSuccess) {
    std::fprintf(stderr, "philox_stream: no device\n");
    return 1;
  }
  kelcuda::random::philox_stream s{seed, 0};
  for (;;) {
    if (device) {
      if (kelcuda::random::dbuff_philox_u32(d, n, &s) != kelcuda::kelcu_success ||
          cudaMemcpy(buf.data(), d, n * sizeof(unsigned int), cudaMemcpyDeviceToHost) != cudaSuccess)
        return 1;
    } else if (kelcuda::random::hbuff_philox_u32(buf.data(), n, &s) != kelcuda::kelcu_success) {
      return 1;
    }
    if (std::fwrite(buf.data(), sizeof(unsigned int), n, stdout) != static_cast<size_t>(n)) return 0;
  }
}
