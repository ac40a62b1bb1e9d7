// The device fills and the sum on the host backend against the host code
// that computes the same values: what running on the emulated device costs.
#include <numeric>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandlcg.hpp"
#include "kelcurandom1_dbuff.hpp"
#include "kelcurandom1_hbuff.hpp"

namespace r = kelcuda::random;

namespace {

struct buffers {
  std::vector<float> host;
  float* dev = nullptr;
  explicit buffers(long n) : host(n, 1.0f) {
    cudaMalloc(&dev, sizeof(float) * n);
    cudaMemcpy(dev, host.data(), sizeof(float) * n, cudaMemcpyHostToDevice);
  }
};

buffers& data_for(long n) {
  static std::vector<buffers*> made;
  for (buffers* b : made)
    if (static_cast<long>(b->host.size()) == n) return *b;
  made.push_back(new buffers(n));  // kept for the whole run
  return *made.back();
}

r::xs64ss_state g_state(7u);

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

template <typename F>
void run(benchmark::State& st, F f) {
  const long n = st.range(0);
  buffers& b = data_for(n);
  for (auto _ : st) {
    f(b, static_cast<int>(n));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n * 4);
}

}  // namespace

static void dbuff_randf(benchmark::State& st) {
  run(st, [](buffers& b, int n) { r::dbuff_randf(b.dev, n, &g_state); });
}
static void hbuff_randf(benchmark::State& st) {
  run(st, [](buffers& b, int n) { r::hbuff_randf(b.host.data(), n, &g_state); });
}
static void dbuff_randnf(benchmark::State& st) {
  run(st, [](buffers& b, int n) { r::dbuff_randnf(b.dev, n, &g_state); });
}
static void hbuff_randnf(benchmark::State& st) {
  run(st, [](buffers& b, int n) { r::hbuff_randnf(b.host.data(), n, &g_state); });
}
static void dbuff_rand_dpr32(benchmark::State& st) {
  int seed = 15;
  run(st, [&](buffers& b, int n) {
    kelcuda::dbuff_rand_dpr32(b.dev, n, &seed, kelcuda::kelcu_defnblocks, kelcuda::kelcu_defnthreads);
  });
}
// The same per-thread seeds and draws as one plain loop on the host.
static void plain_dpr32(benchmark::State& st) {
  int seed = 15;
  const int G = kelcuda::kelcu_defnblocks * kelcuda::kelcu_defnthreads;
  std::vector<int> seeds(G);
  run(st, [&](buffers& b, int n) {
    int s = seed;
    for (int j = 0; j < G; ++j) {
      s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
      r::lcg::dpr32_nextseed(&s);
      seeds[j] = s;
    }
    seed = s;
    for (int k = 0; k < n; ++k) b.host[k] = r::lcg::dpr32_randf(&seeds[k % G]);
  });
}
static void dbuff_sum(benchmark::State& st) {
  run(st, [](buffers& b, int n) { benchmark::DoNotOptimize(kelcuda::dbuff_sum(b.dev, n)); });
}
static void std_accumulate(benchmark::State& st) {
  run(st,
      [](buffers& b, int n) { benchmark::DoNotOptimize(std::accumulate(b.host.begin(), b.host.begin() + n, 0.0f)); });
}

BENCHMARK(dbuff_randf)->Apply(sizes);
BENCHMARK(hbuff_randf)->Apply(sizes);
BENCHMARK(dbuff_randnf)->Apply(sizes);
BENCHMARK(hbuff_randnf)->Apply(sizes);
BENCHMARK(dbuff_rand_dpr32)->Apply(sizes);
BENCHMARK(plain_dpr32)->Apply(sizes);
BENCHMARK(dbuff_sum)->Apply(sizes);
BENCHMARK(std_accumulate)->Apply(sizes);

int main(int argc, char** argv) {
  std::vector<kelcu_bench::pair> pairs;
  for (int n : {1 << 20, 1 << 24}) {
    std::string a = "/" + std::to_string(n);
    pairs.push_back({"dbuff_randf" + a, "hbuff_randf" + a});
    pairs.push_back({"dbuff_randnf" + a, "hbuff_randnf" + a});
    pairs.push_back({"dbuff_rand_dpr32" + a, "plain_dpr32" + a});
    pairs.push_back({"dbuff_sum" + a, "std_accumulate" + a});
  }
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
