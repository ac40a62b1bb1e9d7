// Random numbers inside your own kernel with the xoroshiro64** state: each
// thread derives its own state from a parent (rand_state_increment), draws
// from it, and the result is reduced on the device.
#include <cstdio>
#include <duverovo3/kelcuarray_dops.hpp>
#include <duverovo3/kelcurandom1.hpp>

namespace kr = kelcuda::random;

// Thread t: a copy of the parent incremented by t and stepped once, then
// n uniform draws in [0, 1]; writes their mean.
__global__ void mean_of_draws_kf(kr::xs64ss_state parent, int n, float* means, int nthreads_total) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= nthreads_total) return;
  kr::xs64ss_state s = parent;
  kr::rand_state_increment(t, &s);
  float acc = 0.0f;
  for (int k = 0; k < n; ++k) acc += kr::randf(&s);
  means[t] = acc / static_cast<float>(n);
}

int main() {
  const int nthreads = 256, draws = 1000;
  float* dmeans = nullptr;
  if (cudaMalloc(&dmeans, nthreads * sizeof(float)) != cudaSuccess) {
    std::printf("random_kernel: no device memory\n");
    return 0;
  }
  const kr::xs64ss_state parent(12345u);  // seeded by SplitMix32
  KELCU_LAUNCH(mean_of_draws_kf, 2, 128)(parent, draws, dmeans, nthreads);
  cudaDeviceSynchronize();
  if (kelcuda::cuda_errortrap("random_kernel")) return 1;
  const double mean = kelcuda::dbuff_sum(dmeans, nthreads) / nthreads;
  // 256000 uniform draws: the mean is 0.5 within a few times 0.0006.
  std::printf("random_kernel: mean of %d draws %s 0.5 (|diff| < 0.005)\n", nthreads * draws,
              (mean > 0.495 && mean < 0.505) ? "near" : "FAR FROM");
  cudaFree(dmeans);
  return 0;
}
