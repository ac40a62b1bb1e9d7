// Writes fills of the Philox streams for check_philox_numpy.py: per case
// the stream (seed, offset, subsequence) and the bounds, then the words, the uniform floats and the
// integers of the host fills, the same three of the device fills, and the
// offsets after each host fill. All in host byte order.
#include <cstdio>
#include <vector>

#include "kelcuphilox.hpp"

namespace r = kelcuda::random;

namespace {
struct fixture_case {
  unsigned long long seed, offset, subsequence;
  long long n;
  int low, high;
};
constexpr unsigned long long kHost = r::philox_host_order;
const fixture_case kCases[] = {{1, 0, kHost, 1000, 0, 10},
                               {0x0123456789ABCDEFull, 5, kHost, 4099, -7, 1000},
                               {42, (1ull << 36) + 3, kHost, 70001, -2147483647 - 1, 2147483647},
                               {~0ull, 2, kHost, 3, 5, 5},
                               {7, 3, 1, 5003, -3, 77},
                               {7, ~0ull - 9, 0x123456789ull, 40, 0, 1000}};

template <typename T>
bool put(std::FILE* f, const T* p, size_t n) {
  return std::fwrite(p, sizeof(T), n, f) == n;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  bool ok = true;
  const long long ncases = sizeof(kCases) / sizeof(kCases[0]);
  ok = ok && put(f, &ncases, 1);
  for (const fixture_case& c : kCases) {
    ok = ok && put(f, &c.seed, 1) && put(f, &c.offset, 1) && put(f, &c.subsequence, 1) && put(f, &c.n, 1) && put(f, &c.low, 1) && put(f, &c.high, 1);
    std::vector<unsigned> w(c.n);
    std::vector<float> u(c.n);
    std::vector<int> k(c.n);
    unsigned long long after[3];
    r::philox_stream s{c.seed, c.offset, c.subsequence};
    ok = ok && r::hbuff_philox_u32(w.data(), c.n, &s) == kelcuda::kelcu_success;
    after[0] = s.offset;
    s.offset = c.offset;
    ok = ok && r::hbuff_philox_uniformf(u.data(), c.n, &s) == kelcuda::kelcu_success;
    after[1] = s.offset;
    s.offset = c.offset;
    ok = ok && r::hbuff_philox_int(k.data(), c.n, c.low, c.high, &s) == kelcuda::kelcu_success;
    after[2] = s.offset;
    ok = ok && put(f, w.data(), c.n) && put(f, u.data(), c.n) && put(f, k.data(), c.n);
    // The device fills, on the emulated device.
    void* d = nullptr;
    ok = ok && cudaMalloc(&d, c.n * 4) == cudaSuccess;
    s.offset = c.offset;
    ok = ok && r::dbuff_philox_u32(static_cast<unsigned*>(d), c.n, &s) == kelcuda::kelcu_success &&
         cudaMemcpy(w.data(), d, c.n * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    s.offset = c.offset;
    ok = ok && r::dbuff_philox_uniformf(static_cast<float*>(d), c.n, &s) == kelcuda::kelcu_success &&
         cudaMemcpy(u.data(), d, c.n * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    s.offset = c.offset;
    ok = ok && r::dbuff_philox_int(static_cast<int*>(d), c.n, c.low, c.high, &s) == kelcuda::kelcu_success &&
         cudaMemcpy(k.data(), d, c.n * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    cudaFree(d);
    ok = ok && put(f, w.data(), c.n) && put(f, u.data(), c.n) && put(f, k.data(), c.n) && put(f, after, 3);
  }
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
