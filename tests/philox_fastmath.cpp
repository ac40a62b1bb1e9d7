// The per-index Philox draws compiled as a consumer with -ffast-math
// compiles them (the test program's CMake file sets the flag on this file
// alone); test_kelcuphilox.cu compares them with the library's fills.
#include "kelcuphilox.hpp"

namespace fastmath_draws {
float normalf(unsigned long long seed, unsigned long long j) { return kelcuda::random::philox_normalf(seed, j); }
double normal(unsigned long long seed, unsigned long long j) { return kelcuda::random::philox_normal(seed, j); }
float uniformf(unsigned long long seed, unsigned long long w) { return kelcuda::random::philox_uniformf(seed, w); }
double uniform(unsigned long long seed, unsigned long long i) { return kelcuda::random::philox_uniform(seed, i); }
float logf(float x) { return kelcuda::random::philox_logf(x); }
}  // namespace fastmath_draws
