#include "curand_reference.hpp"

#include <curand.h>
#include <curand_kernel.h>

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

namespace device {
namespace {
template <typename Draw>
void draws(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, Draw draw) {
  curandStatePhilox4_32_10_t st;
  curand_init(seed, subsequence, offset, &st);
  draw(&st);
}
}  // namespace

void words(unsigned long long seed, unsigned long long q, unsigned long long offset, unsigned int* out, std::size_t n) {
  draws(seed, q, offset, [&](curandStatePhilox4_32_10_t* st) {
    for (std::size_t i = 0; i < n; ++i) out[i] = curand(st);
  });
}
void uniformf(unsigned long long seed, unsigned long long q, unsigned long long offset, float* out, std::size_t n) {
  draws(seed, q, offset, [&](curandStatePhilox4_32_10_t* st) {
    for (std::size_t i = 0; i < n; ++i) out[i] = curand_uniform(st);
  });
}
void normalf(unsigned long long seed, unsigned long long q, unsigned long long offset, float* out, std::size_t n) {
  draws(seed, q, offset, [&](curandStatePhilox4_32_10_t* st) {
    for (std::size_t i = 0; i < n; ++i) out[i] = curand_normal(st);
  });
}
void uniform2(unsigned long long seed, unsigned long long q, unsigned long long offset, double* out, std::size_t n) {
  draws(seed, q, offset, [&](curandStatePhilox4_32_10_t* st) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      const double2 d = curand_uniform2_double(st);
      out[i] = d.x;
      out[i + 1] = d.y;
    }
  });
}
void normal2(unsigned long long seed, unsigned long long q, unsigned long long offset, double* out, std::size_t n) {
  draws(seed, q, offset, [&](curandStatePhilox4_32_10_t* st) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      const double2 d = curand_normal2_double(st);
      out[i] = d.x;
      out[i + 1] = d.y;
    }
  });
}
}  // namespace device
}  // namespace curand_reference
