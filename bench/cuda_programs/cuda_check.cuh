// Error checks and inputs shared by the programs.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define CUPROG_CHECK(call)                                                                                 \
  do {                                                                                                     \
    const cudaError_t cuprog_err = (call);                                                                 \
    if (cuprog_err != cudaSuccess) {                                                                       \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(cuprog_err)); \
      std::exit(1);                                                                                        \
    }                                                                                                      \
  } while (0)

// After a launch: the launch itself and the kernel's run.
#define CUPROG_LAUNCHED()                  \
  do {                                     \
    CUPROG_CHECK(cudaGetLastError());      \
    CUPROG_CHECK(cudaDeviceSynchronize()); \
  } while (0)

namespace cuprog {

// Inputs from a fixed seed (splitmix64), the same on every run.
struct input_rng {
  std::uint64_t s;
  explicit input_rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi), from 24 random bits.
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 40) * 0x1p-24f; }
};

// The bound gamma_k = k u / (1 - k u) on the relative error of a sum whose
// terms each pass through at most k roundings in float.
inline double float_sum_bound(double k) {
  const double u = 0x1p-24;
  return k * u / (1 - k * u);
}

}  // namespace cuprog
