// cuRAND's host generators behind a plain interface: their header brings
// the CUDA runtime's types, which must not meet the host emulation's.
#pragma once

#include <cstddef>

namespace curand_anchor {
enum generator { philox = 0, xorwow = 1, mt19937 = 2 };
// Creates the generator and makes its first calls, which set it up (seconds
// for MT19937): called before a benchmark's timed loop, once per generator.
void set_up(generator g);
void uniform(generator g, float* out, std::size_t n);
void normal(generator g, float* out, std::size_t n);
void uniform(generator g, double* out, std::size_t n);
void normal(generator g, double* out, std::size_t n);
}  // namespace curand_anchor
