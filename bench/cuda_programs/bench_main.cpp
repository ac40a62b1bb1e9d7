// The programs' kernels on the host backend (all workers of the pool)
// against their single-threaded CPU references, in one run: <name>_gpu and
// <name>_cpu for each, and their ratios. Each program checks its result
// against the reference once before it is timed.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cuda_programs.hpp"
#include "kelcu_bench.hpp"

namespace {

cuprog::program& instance(const cuprog::entry& e) {
  static std::map<std::string, std::unique_ptr<cuprog::program>> made;
  std::unique_ptr<cuprog::program>& p = made[e.name];
  if (!p) {
    p = e.make(cuprog::size::bench);
    if (!p->check()) {
      std::fprintf(stderr, "%s: the GPU result differs from the CPU reference; nothing is timed\n", e.name);
      std::exit(1);
    }
  }
  return *p;
}

// Times one side of program e: run is program::gpu or program::cpu.
void register_side(const std::string& name, const cuprog::entry& e, void (cuprog::program::*run)()) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [&e, run](benchmark::State& st) {
                                 cuprog::program& p = instance(e);
                                 for (auto _ : st) {
                                   kelcu_bench::counted c;
                                   (p.*run)();
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<kelcu_bench::pair> pairs;
  for (const cuprog::entry& e : cuprog::programs) {
    const std::string gpu = std::string(e.name) + "_gpu", cpu = std::string(e.name) + "_cpu";
    register_side(gpu, e, &cuprog::program::gpu);
    register_side(cpu, e, &cuprog::program::cpu);
    pairs.push_back({gpu, cpu});
  }
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
