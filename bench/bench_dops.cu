// Buffer operations on the host backend against the standard algorithms over
// the same values in a host buffer: what the emulated device costs.
#include <algorithm>
#include <numeric>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcuarray_dops.hpp"

namespace {

struct buffers {
  std::vector<float> host;
  float* dev = nullptr;
  explicit buffers(int n) : host(n) {
    for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i % 1000) * 0.5f;
    cudaMalloc(&dev, sizeof(float) * n);
    cudaMemcpy(dev, host.data(), sizeof(float) * n, cudaMemcpyHostToDevice);
  }
  ~buffers() { cudaFree(dev); }
};

buffers& data_for(int n) {
  static std::vector<std::pair<int, buffers*>> made;
  for (auto& m : made)
    if (m.first == n) return *m.second;
  made.emplace_back(n, new buffers(n));  // kept for the whole run
  return *made.back().second;
}

void dbuff_sum(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  for (auto _ : st) benchmark::DoNotOptimize(kelcuda::dbuff_sum(b.dev, n));
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

void std_accumulate(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  for (auto _ : st) benchmark::DoNotOptimize(std::accumulate(b.host.begin(), b.host.end(), 0.0f));
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

void dbuff_minmax(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  float mn, mx;
  for (auto _ : st) {
    kelcuda::dbuff_minmax(b.dev, n, &mn, &mx);
    benchmark::DoNotOptimize(mn);
    benchmark::DoNotOptimize(mx);
  }
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

void std_minmax_element(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  for (auto _ : st) benchmark::DoNotOptimize(std::minmax_element(b.host.begin(), b.host.end()));
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

void dbuff_setall(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  for (auto _ : st) {
    kelcuda::dbuff_setall(b.dev, n, 1.5f, kelcuda::kelcu_defnblocks, kelcuda::kelcu_defnthreads);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

void std_fill(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  buffers& b = data_for(n);
  for (auto _ : st) {
    std::fill(b.host.begin(), b.host.end(), 1.5f);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n * sizeof(float));
}

const int kSizes[] = {1 << 20, 1 << 24};

}  // namespace

BENCHMARK(dbuff_sum)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(std_accumulate)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(dbuff_minmax)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(std_minmax_element)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(dbuff_setall)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(std_fill)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  std::vector<kelcu_bench::pair> pairs;
  for (int n : kSizes) {
    std::string a = "/" + std::to_string(n);
    pairs.push_back({"dbuff_sum" + a, "std_accumulate" + a});
    pairs.push_back({"dbuff_minmax" + a, "std_minmax_element" + a});
    pairs.push_back({"dbuff_setall" + a, "std_fill" + a});
  }
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
