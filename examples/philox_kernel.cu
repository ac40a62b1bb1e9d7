// Per-index Philox draws inside your own kernel: every value is a pure
// function of (seed, subsequence, index), so a thread needs no state, and
// the host fill of the same stream gives the same bits. The uniforms and
// the normals come from two subsequences, so they share no words.
#include <cstdio>
#include <cstring>
#include <duverovo3/kelcuphilox.hpp>
#include <vector>

namespace kr = kelcuda::random;

constexpr unsigned long long kUniforms = 0, kNormals = 1;  // subsequences

// Thread i draws uniform i of one subsequence and normal i of another.
__global__ void draws_kf(unsigned long long seed, float* u, float* g, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  u[i] = kr::philox_uniformf(seed, kUniforms, i);
  g[i] = kr::philox_normalf(seed, kNormals, i);
}

int main() {
  const int n = 4096;
  const unsigned long long seed = 42;
  float *du = nullptr, *dg = nullptr;
  if (cudaMalloc(&du, n * sizeof(float)) != cudaSuccess || cudaMalloc(&dg, n * sizeof(float)) != cudaSuccess) {
    std::printf("philox_kernel: no device memory\n");
    return 0;
  }
  KELCU_LAUNCH(draws_kf, n / 128, 128)(seed, du, dg, n);
  std::vector<float> u(n), g(n), hu(n), hg(n);
  cudaMemcpy(u.data(), du, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaMemcpy(g.data(), dg, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(du);
  cudaFree(dg);
  if (kelcuda::cuda_errortrap("philox_kernel")) return 1;

  // The host fills of the same stream, from offset 0 (threads and chunks
  // do not change the values).
  kr::philox_stream su{seed, 0, kUniforms}, sg{seed, 0, kNormals};
  const bool filled = kr::hbuff_philox_uniformf(hu.data(), n, &su) == kelcuda::kelcu_success &&
                      kr::hbuff_philox_normalf(hg.data(), n, 0.0f, 1.0f, &sg) == kelcuda::kelcu_success;
  const bool same = filled && std::memcmp(u.data(), hu.data(), n * sizeof(float)) == 0 &&
                    std::memcmp(g.data(), hg.data(), n * sizeof(float)) == 0;
  std::printf("philox_kernel: %d uniform and %d normal draws, kernel and host fill bit-identical: %s\n", n, n,
              same ? "yes" : "NO");
  return same ? 0 : 1;
}
