// cuRAND's host Philox4_32_10 generator behind a plain interface (its
// header brings the CUDA runtime's types, which must not meet the host
// emulation's). Each call makes a generator with the seed and offset,
// generates n values and destroys it; false when cuRAND refused.
#pragma once

#include <cstddef>

namespace curand_reference {
bool words(unsigned long long seed, unsigned long long offset, unsigned int* out, std::size_t n);
bool uniformf(unsigned long long seed, unsigned long long offset, float* out, std::size_t n);
bool normalf(unsigned long long seed, unsigned long long offset, float* out, std::size_t n);

// The device API on the host: curand_init(seed, subsequence, offset) on a
// Philox state, then n calls of curand, curand_uniform, curand_normal, or
// n / 2 calls of curand_uniform2_double, curand_normal2_double (n even).
namespace device {
void words(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, unsigned int* out,
           std::size_t n);
void uniformf(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, float* out,
              std::size_t n);
void normalf(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, float* out,
             std::size_t n);
void uniform2(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, double* out,
              std::size_t n);
void normal2(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, double* out,
             std::size_t n);
}  // namespace device
}  // namespace curand_reference
