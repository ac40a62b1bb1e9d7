// cuRAND's host generators behind a plain interface: their header brings
// the CUDA runtime's types, which must not meet the host emulation's.
#pragma once

#include <cstddef>

namespace curand_anchor {
enum generator { philox = 0, xorwow = 1, mt19937 = 2 };
void uniform(generator g, float* out, std::size_t n);
void normal(generator g, float* out, std::size_t n);
void uniform(generator g, double* out, std::size_t n);
void normal(generator g, double* out, std::size_t n);
}  // namespace curand_anchor
