#include <cmath>
#include <cstdio>

#include "kelcurandom1.hpp"
#include "kelcurandom_tests1.hpp"

namespace kelcuda {
namespace random {

namespace {

// Statistics of N draws after the first two: min and max include x0, the
// deltas every consecutive pair from x0 on; mean and stdev (population)
// the N loop draws only. Accumulated in T.
template <typename T, typename Draw>
void randstat(Draw draw, const char* name, const char* fmt) {
  const int N = 100000;
  rand_seed(2);
  std::printf("from seed %u...\n", 2u);
  T x0 = draw(nullptr);
  T x1 = draw(nullptr);
  T mn = x0, mx = x0, prev = x1;
  T d0 = x1 - x0;
  d0 = d0 < 0 ? -d0 : d0;
  T mindelta = d0, maxdelta = d0, sum = 0, sumsq = 0;
  for (int i = 0; i < N; ++i) {
    T x = draw(nullptr);
    sumsq = sumsq + x * x;
    if (x > mx) mx = x;
    if (x < mn) mn = x;
    sum = sum + x;
    T d = x - prev;
    d = d < 0 ? -d : d;
    if (d > maxdelta) maxdelta = d;
    if (d < mindelta) mindelta = d;
    prev = x;
  }
  T mean = sum / N;
  T stdev = std::sqrt((sumsq - sum * sum / N) / N);
  std::printf("Statistics for %s N=%d\n", name, N);
  const char* labels[6] = {"min", "max", "mean", "stdev", "mindelta", "maxdelta"};
  const T values[6] = {mn, mx, mean, stdev, mindelta, maxdelta};
  for (int i = 0; i < 6; ++i) {
    std::printf("\t%s: ", labels[i]);
    std::printf(fmt, static_cast<double>(values[i]));
  }
}

}  // namespace

void kelcurand_tests1() {
  std::printf("Random number generator basic function test:\n");
  rand_seed(1);
  std::printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) std::printf("randui32[%d] = %u\n", j, randui32(nullptr));
  rand_seed(1);
  std::printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, static_cast<double>(randf(nullptr)));
  rand_seed(0);
  std::printf("from seed 0...\n");
  for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, rand(nullptr));
  kelcurand_tests1_randstat1();
  kelcurand_tests1_randstat2();
}

void kelcurand_tests1_randstat1() { randstat<float>(randnf_draw(), "randnf()", "%1.3g\n"); }
void kelcurand_tests1_randstat2() { randstat<double>(randn_draw(), "randn()", "%1.6g\n"); }

}  // namespace random
}  // namespace kelcuda
