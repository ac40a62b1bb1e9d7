// The Philox fills against their anchors, in one run: cuRAND's host
// Philox4_32_10 generator (uniform and normal floats) for one worker, a
// memset of the same buffer on the same pool threads for all workers, a
// plain single-thread loop of the per-index draw for small fills, the host
// fill for the device fill on the host backend, and that fill's host path
// for the emulated kernel.
#include <cstring>
#include <string>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcuphilox.hpp"
#include "kelcurandom1_dbuff.hpp"
#ifdef KELCU_HAVE_CURAND
#include "curand_anchor.hpp"
#endif

namespace r = kelcuda::random;

namespace {

// Buffers are made and touched once per size, so no run pays page faults.
std::vector<float>& buffer(long n) {
  static std::vector<std::vector<float>> made;
  for (auto& b : made)
    if (static_cast<long>(b.size()) == n) return b;
  made.emplace_back(n, 1.0f);
  return made.back();
}
float* device_buffer(long n) {
  static std::vector<std::pair<long, float*>> made;
  for (auto& b : made)
    if (b.first == n) return b.second;
  float* d = nullptr;
  cudaMalloc(&d, sizeof(float) * n);
  cudaMemset(d, 0, sizeof(float) * n);
  made.emplace_back(n, d);  // kept for the whole run
  return d;
}

template <typename Fill>
void run(benchmark::State& st, Fill fill) {
  const long n = st.range(0);
  float* p = buffer(n).data();
  for (auto _ : st) {
    fill(p, n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n * 4);
}

r::philox_stream g_stream{1234, 0};

// All workers (the default) or one, for the length of a benchmark.
struct workers {
  explicit workers(int n) { r::hbuff_philox_set_workers(n); }
  ~workers() { r::hbuff_philox_set_workers(0); }
};

void args(benchmark::internal::Benchmark* b, std::initializer_list<long> sizes) {
  for (long n : sizes) b->Arg(n);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void small_and_large(benchmark::internal::Benchmark* b) { args(b, {1024, 1 << 24}); }
void large(benchmark::internal::Benchmark* b) { args(b, {1 << 24, 1 << 26}); }

}  // namespace

static void philox_uniformf_1worker(benchmark::State& st) {
  workers w(1);
  run(st, [](float* p, long n) { r::hbuff_philox_uniformf(p, n, &g_stream); });
}
static void philox_normalf_1worker(benchmark::State& st) {
  workers w(1);
  run(st, [](float* p, long n) { r::hbuff_philox_normalf(p, n, 0.0f, 1.0f, &g_stream); });
}
static void philox_uniformf_1worker_scalar(benchmark::State& st) {
  workers w(1);
  r::hbuff_philox_use_simd(false);
  run(st, [](float* p, long n) { r::hbuff_philox_uniformf(p, n, &g_stream); });
  r::hbuff_philox_use_simd(true);
}
static void philox_uniformf(benchmark::State& st) {
  run(st, [](float* p, long n) { r::hbuff_philox_uniformf(p, n, &g_stream); });
}
static void philox_normalf(benchmark::State& st) {
  run(st, [](float* p, long n) { r::hbuff_philox_normalf(p, n, 0.0f, 1.0f, &g_stream); });
}
// memset of the same buffer in the fills' chunks (4096 blocks, 16384
// floats) on the same pool threads: the memory-write limit.
static void memset_pool(benchmark::State& st) {
  run(st, [](float* p, long n) {
    struct ctx_t {
      float* p;
      long n;
    } ctx{p, n};
    const long chunk = 16384;
    r::philox_detail::host_pool_run((n + chunk - 1) / chunk,
                                    [](void* v, long long c) {
                                      ctx_t* x = static_cast<ctx_t*>(v);
                                      const long b = c * chunk, e = b + chunk < x->n ? b + chunk : x->n;
                                      std::memset(x->p + b, 0, sizeof(float) * (e - b));
                                    },
                                    &ctx);
  });
}
// The per-index draw in a plain loop on one thread.
static void plain_loop_uniformf(benchmark::State& st) {
  run(st, [](float* p, long n) {
    const unsigned long long seed = g_stream.seed, o = g_stream.offset;
    for (long j = 0; j < n; ++j) p[j] = r::philox_uniformf(seed, o + j);
    g_stream.offset += n;
  });
}
// The device fills on the host backend, from the host's view.
static void dbuff_philox_uniformf(benchmark::State& st) {
  float* d = device_buffer(st.range(0));
  run(st, [d](float*, long n) { r::dbuff_philox_uniformf(d, n, &g_stream); });
}
static void dbuff_philox_normalf(benchmark::State& st) {
  float* d = device_buffer(st.range(0));
  run(st, [d](float*, long n) { r::dbuff_philox_normalf(d, n, 0.0f, 1.0f, &g_stream); });
}
// The fill kernels themselves, launched as the wrapper would on a GPU: on
// the host backend the emulated GPU body, against the host path the
// wrapper takes there.
template <typename Launch>
void kernel_fill(long n, int pair, Launch launch) {
  const r::philox_detail::fill_plan p = r::philox_detail::plan_fill(g_stream.offset, n, 4, 1, pair);
  const kelcuda::kelcu_geometry g = r::philox_detail::philox_geometry(p.nblocks);
  launch(g, p);
  cudaDeviceSynchronize();
  g_stream.offset = p.end_offset;
}
static void kernel_philox_uniformf(benchmark::State& st) {
  float* d = device_buffer(st.range(0));
  run(st, [d](float*, long n) {
    kernel_fill(n, 1, [&](kelcuda::kelcu_geometry g, const r::philox_detail::fill_plan& p) {
      KELCU_LAUNCH(r::dbuff_philox_uniformf_kf, g.nblocks, g.nthreads)(d, n, p, g_stream.seed);
    });
  });
}
static void kernel_philox_normalf(benchmark::State& st) {
  float* d = device_buffer(st.range(0));
  run(st, [d](float*, long n) {
    kernel_fill(n, 2, [&](kelcuda::kelcu_geometry g, const r::philox_detail::fill_plan& p) {
      KELCU_LAUNCH(r::dbuff_philox_normalf_kf, g.nblocks, g.nthreads)(d, n, 0.0f, 1.0f, p, g_stream.seed);
    });
  });
}
static r::xs64ss_state g_xs(7u);
static void dbuff_randf(benchmark::State& st) {
  float* d = device_buffer(st.range(0));
  run(st, [d](float*, long n) { r::dbuff_randf(d, static_cast<int>(n), &g_xs); });
}

#ifdef KELCU_HAVE_CURAND
static void curand_philox_uniform(benchmark::State& st) {
  run(st, [](float* p, long n) { curand_anchor::uniform(curand_anchor::philox, p, n); });
}
static void curand_philox_normal(benchmark::State& st) {
  run(st, [](float* p, long n) { curand_anchor::normal(curand_anchor::philox, p, n); });
}
BENCHMARK(curand_philox_uniform)->Apply(small_and_large);
BENCHMARK(curand_philox_normal)->Apply(small_and_large);
#endif

BENCHMARK(philox_uniformf_1worker)->Apply(small_and_large);
BENCHMARK(philox_normalf_1worker)->Apply(small_and_large);
BENCHMARK(philox_uniformf_1worker_scalar)->Apply(small_and_large);
BENCHMARK(plain_loop_uniformf)->Apply(small_and_large);
BENCHMARK(philox_uniformf)->Apply(large);
BENCHMARK(philox_normalf)->Apply(large);
BENCHMARK(memset_pool)->Apply(large);
BENCHMARK(dbuff_philox_uniformf)->Apply(large);
BENCHMARK(dbuff_philox_normalf)->Apply(large);
BENCHMARK(dbuff_randf)->Apply(large);
BENCHMARK(kernel_philox_uniformf)->Apply(large);
BENCHMARK(kernel_philox_normalf)->Apply(large);

int main(int argc, char** argv) {
  const std::string m = "/" + std::to_string(1 << 24), l = "/" + std::to_string(1 << 26), s = "/1024";
  std::vector<kelcu_bench::pair> pairs = {
#ifdef KELCU_HAVE_CURAND
      {"philox_uniformf_1worker" + m, "curand_philox_uniform" + m},
      {"philox_normalf_1worker" + m, "curand_philox_normal" + m},
      {"philox_uniformf_1worker_scalar" + m, "curand_philox_uniform" + m},
#endif
      {"philox_uniformf" + l, "memset_pool" + l},
      {"philox_uniformf" + m, "memset_pool" + m},
      {"philox_uniformf_1worker" + s, "plain_loop_uniformf" + s},
      {"philox_uniformf_1worker_scalar" + s, "plain_loop_uniformf" + s},
      {"dbuff_philox_uniformf" + m, "philox_uniformf" + m},
      {"dbuff_philox_normalf" + m, "philox_normalf" + m},
      {"dbuff_randf" + m, "philox_uniformf" + m},
      {"kernel_philox_uniformf" + m, "dbuff_philox_uniformf" + m},
      {"kernel_philox_normalf" + m, "dbuff_philox_normalf" + m},
  };
  std::printf("host fill workers: %d, vector path: %s\n", r::hbuff_philox_workers(),
              r::hbuff_philox_use_simd(true) ? "AVX2" : "scalar");
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
