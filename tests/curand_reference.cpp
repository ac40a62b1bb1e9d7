/*
 * Produces reference Philox4_32_10 sequences in host memory through two cuRAND interfaces. The
 * bulk functions hand one generation call to with_generator, which holds the generator's lifetime
 * and turns cuRAND's statuses into a bool. The functions in device run the kernel header's inline
 * draws as host code: draws and pairs set up a local state and step it once per value or per pair,
 * with no status to return. No state outlives a call, so equal arguments give equal values.
 */
#include "curand_reference.hpp"

#include <curand.h>
#include <curand_kernel.h>

namespace curand_reference {
namespace {
template <typename Gen>
bool with_generator(unsigned long long seed, unsigned long long offset, Gen gen) {
  curandGenerator_t g;
  if (curandCreateGeneratorHost(&g, CURAND_RNG_PSEUDO_PHILOX4_32_10) != CURAND_STATUS_SUCCESS) return false;
  // The chain stops at the first refusal, so a rejected seed or offset leaves the output
  // unwritten. The result is kept in ok, not returned here, so that the generator is destroyed on
  // failure too.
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
// n values of one cuRAND device-API draw from curand_init(seed, q, offset);
// the double draws come in pairs.
template <typename T, typename Draw>
void draws(unsigned long long seed, unsigned long long q, unsigned long long offset, T* out, std::size_t n, Draw draw) {
  curandStatePhilox4_32_10_t st;
  curand_init(seed, q, offset, &st);
  // One state serves the whole loop: curand_normal computes two values at once and keeps the
  // second in st for the next call.
  for (std::size_t i = 0; i < n; ++i) out[i] = draw(&st);
}
template <typename Draw2>
void pairs(unsigned long long seed, unsigned long long q, unsigned long long offset, double* out, std::size_t n,
           Draw2 draw) {
  curandStatePhilox4_32_10_t st;
  curand_init(seed, q, offset, &st);
  // Testing i + 1 keeps both writes in range: n = 5 fills out[0] to out[3] and leaves out[4]
  // untouched, and n = 0 writes nothing, where an unsigned n - 1 would wrap.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const double2 d = draw(&st);
    out[i] = d.x;
    out[i + 1] = d.y;
  }
}
}  // namespace

void words(unsigned long long seed, unsigned long long q, unsigned long long offset, unsigned int* out, std::size_t n) {
  draws(seed, q, offset, out, n, [](curandStatePhilox4_32_10_t* st) { return curand(st); });
}
void uniformf(unsigned long long seed, unsigned long long q, unsigned long long offset, float* out, std::size_t n) {
  draws(seed, q, offset, out, n, [](curandStatePhilox4_32_10_t* st) { return curand_uniform(st); });
}
void normalf(unsigned long long seed, unsigned long long q, unsigned long long offset, float* out, std::size_t n) {
  draws(seed, q, offset, out, n, [](curandStatePhilox4_32_10_t* st) { return curand_normal(st); });
}
void uniform2(unsigned long long seed, unsigned long long q, unsigned long long offset, double* out, std::size_t n) {
  pairs(seed, q, offset, out, n, [](curandStatePhilox4_32_10_t* st) { return curand_uniform2_double(st); });
}
void normal2(unsigned long long seed, unsigned long long q, unsigned long long offset, double* out, std::size_t n) {
  pairs(seed, q, offset, out, n, [](curandStatePhilox4_32_10_t* st) { return curand_normal2_double(st); });
}
}  // namespace device
}  // namespace curand_reference
