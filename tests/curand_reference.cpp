#include "curand_reference.hpp"

#include <curand.h>

namespace curand_reference {
namespace {
template <typename Gen>
bool with_generator(unsigned long long seed, unsigned long long offset, Gen gen) {
  curandGenerator_t g;
  if (curandCreateGeneratorHost(&g, CURAND_RNG_PSEUDO_PHILOX4_32_10) != CURAND_STATUS_SUCCESS) return false;
  bool ok = curandSetPseudoRandomGeneratorSeed(g, seed) == CURAND_STATUS_SUCCESS &&
            curandSetGeneratorOffset(g, offset) == CURAND_STATUS_SUCCESS && gen(g) == CURAND_STATUS_SUCCESS;
  curandDestroyGenerator(g);
  return ok;
}
}  // namespace

bool words(unsigned long long seed, unsigned long long offset, unsigned int* out, std::size_t n) {
  return with_generator(seed, offset, [&](curandGenerator_t g) { return curandGenerate(g, out, n); });
}
bool uniformf(unsigned long long seed, unsigned long long offset, float* out, std::size_t n) {
  return with_generator(seed, offset, [&](curandGenerator_t g) { return curandGenerateUniform(g, out, n); });
}
bool normalf(unsigned long long seed, unsigned long long offset, float* out, std::size_t n) {
  return with_generator(seed, offset, [&](curandGenerator_t g) { return curandGenerateNormal(g, out, n, 0.0f, 1.0f); });
}
}  // namespace curand_reference
