/*
 * Fills host arrays with cuRAND uniform or normal numbers, from one fixed-seed generator per kind
 * that lives until exit. The warm-up draws from the same streams, so later fills continue after
 * its numbers.
 */
#include "curand_anchor.hpp"

#include <curand.h>

namespace curand_anchor {
namespace {
// Owns the handle: a copied object would destroy it twice, so the array in get builds its elements
// in place.
struct host_generator {
  curandGenerator_t g{};
  explicit host_generator(curandRngType_t t) {
    curandCreateGeneratorHost(&g, t);
    curandSetPseudoRandomGeneratorSeed(g, 1234ULL);
  }
  ~host_generator() { curandDestroyGenerator(g); }
};
curandGenerator_t get(generator which) {
  // The order must match the enum values used as index. The first call, whichever kind it asks
  // for, creates all three.
  static host_generator gens[3] = {host_generator(CURAND_RNG_PSEUDO_PHILOX4_32_10),
                                   host_generator(CURAND_RNG_PSEUDO_XORWOW), host_generator(CURAND_RNG_PSEUDO_MT19937)};
  return gens[which].g;
}
}  // namespace

void set_up(generator g) {
  static bool done[3] = {false, false, false};
  if (done[g]) return;
  done[g] = true;
  // Static storage keeps these 16 + 32 = 48 KiB off the stack.
  static float f[4096];
  static double d[4096];
  curandGenerateUniform(get(g), f, 4096);
  curandGenerateNormal(get(g), f, 4096, 0.0f, 1.0f);
  curandGenerateUniformDouble(get(g), d, 4096);
  curandGenerateNormalDouble(get(g), d, 4096, 0.0, 1.0);
}
void uniform(generator g, float* out, std::size_t n) { curandGenerateUniform(get(g), out, n); }
void normal(generator g, float* out, std::size_t n) { curandGenerateNormal(get(g), out, n, 0.0f, 1.0f); }
void uniform(generator g, double* out, std::size_t n) { curandGenerateUniformDouble(get(g), out, n); }
void normal(generator g, double* out, std::size_t n) { curandGenerateNormalDouble(get(g), out, n, 0.0, 1.0); }
}  // namespace curand_anchor
