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
}  // namespace curand_reference
