// Nanoseconds per call of the generator steps and draws, with std::mt19937
// as the reference. Each call depends on the previous state, so the loop
// measures latency per draw as a fill would see it.
#include <random>

#include "kelcu_bench.hpp"
#include "kelcufhash.hpp"
#include "kelcurandlcg.hpp"
#include "kelcurandom1.hpp"

namespace r = kelcuda::random;
namespace x = kelcuda::random::xoroshiro;

// Draws per iteration: enough that the per-iteration cost of the benchmark
// loop and std::mt19937's regeneration every 624 draws are spread thin.
constexpr int kDraws = 4096;

#define KELCU_DRAW(NAME, SETUP, EXPR)                                  \
  static void NAME(benchmark::State& st) {                             \
    SETUP;                                                             \
    for (auto _ : st) {                                                \
      kelcu_bench::counted c;                                          \
      for (int k = 0; k < kDraws; ++k) benchmark::DoNotOptimize(EXPR); \
    }                                                                  \
    st.SetItemsProcessed(st.iterations() * kDraws);                    \
  }                                                                    \
  BENCHMARK(NAME);

KELCU_DRAW(xs64ss_next, x::xs64ss_state s(1u), x::xs64ss_next(&s))
KELCU_DRAW(xs128pp_next, x::xs128pp_state s(1ul), x::xs128pp_next(&s))
KELCU_DRAW(randui32, r::xs64ss_state s(1u), r::randui32(&s))
KELCU_DRAW(randf, r::xs64ss_state s(1u), r::randf(&s))
KELCU_DRAW(rand, r::xs64ss_state s(1u), r::rand(&s))
KELCU_DRAW(randnf, r::xs64ss_state s(1u), r::randnf(&s))
KELCU_DRAW(randn, r::xs64ss_state s(1u), r::randn(&s))
KELCU_DRAW(randint, r::xs64ss_state s(1u), r::randint(0, 1000, &s))
KELCU_DRAW(dpr32_randf, int seed = 15, r::lcg::dpr32_randf(&seed))
KELCU_DRAW(dpr32_randnf, int seed = 15, r::lcg::dpr32_randnf(&seed))
KELCU_DRAW(fhash3d_su, float h = 0.5f, (h = r::fhash::fhash3d_su(h, 1.0f - h, 2.0f * h)))
KELCU_DRAW(std_mt19937, std::mt19937 g(5489u), g())
KELCU_DRAW(std_mt19937_uniform_float, std::mt19937 g(5489u); std::uniform_real_distribution<float> d, d(g))
KELCU_DRAW(std_mt19937_normal_float, std::mt19937 g(5489u); std::normal_distribution<float> d, d(g))

int main(int argc, char** argv) {
  return kelcu_bench::run_with_ratios(argc, argv,
                                      {{"randui32", "std_mt19937"},
                                       {"randf", "std_mt19937_uniform_float"},
                                       {"randnf", "std_mt19937_normal_float"},
                                       {"randui32", "xs64ss_next"},
                                       {"randf", "xs64ss_next"}});
}
