#include "curand_anchor.hpp"

#include <curand.h>

namespace curand_anchor {
namespace {
struct host_generator {
  curandGenerator_t g{};
  explicit host_generator(curandRngType_t t) {
    curandCreateGeneratorHost(&g, t);
    curandSetPseudoRandomGeneratorSeed(g, 1234ULL);
  }
  ~host_generator() { curandDestroyGenerator(g); }
};
curandGenerator_t get(generator which) {
  static host_generator gens[3] = {host_generator(CURAND_RNG_PSEUDO_PHILOX4_32_10),
                                   host_generator(CURAND_RNG_PSEUDO_XORWOW), host_generator(CURAND_RNG_PSEUDO_MT19937)};
  return gens[which].g;
}
}  // namespace

void uniform(generator g, float* out, std::size_t n) { curandGenerateUniform(get(g), out, n); }
void normal(generator g, float* out, std::size_t n) { curandGenerateNormal(get(g), out, n, 0.0f, 1.0f); }
void uniform(generator g, double* out, std::size_t n) { curandGenerateUniformDouble(get(g), out, n); }
void normal(generator g, double* out, std::size_t n) { curandGenerateNormalDouble(get(g), out, n, 0.0, 1.0); }
}  // namespace curand_anchor
