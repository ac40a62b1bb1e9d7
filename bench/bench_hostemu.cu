// The host backend's kernel execution against its anchors:
// - kernels without barriers, through the launcher, against the launch loop
//   the emulation had before blocks could switch between threads (every
//   thread called in turn, nothing else), on one host thread;
// - a grid-stride shared-memory reduction, 1024 blocks of 256 threads with 8
//   barriers each over 2^24 floats on all workers, against std::accumulate
//   on one thread;
// - a block of 256 threads passing 1000 barriers, against the same loop
//   without barriers: the difference per thread and barrier is the cost of
//   one switch (counter ns_per_switch); the same block doing 1000 warp
//   shuffles or votes instead, against the barriers (counter ns_per_op);
// - a cooperative grid of 8 blocks of 128 threads passing 100 grid
//   barriers, against the same grid passing 100 block barriers (what the
//   meeting of the blocks adds), and that against the same launch on the
//   pool (what a host thread per block costs);
// - the library's sum and fill with device memory fenced from host code
//   against the same without the fence, and the device uniform fill against
//   the host fill at 2^24.
#include <cooperative_groups.h>

#include <chrono>
#include <numeric>
#include <tuple>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandom1_dbuff.hpp"
#include "kelcurandom1_hbuff.hpp"

namespace {

using kelcuda::detail::grid_stride;

__global__ void fill_kf(float* d, long long n, float v) {
  grid_stride(n, [&](long long i) { d[i] = v; });
}

__global__ void sum_kf(const float* d, long long n, float* partial) {
  float acc = 0.0f;
  grid_stride(n, [&](long long i) { acc += d[i]; });
  partial[kelcuda::detail::global_index()] = acc;
}

constexpr int kRedBlocks = 1024, kRedThreads = 256;

__global__ void smem_sum_kf(const float* d, long long n, float* partial) {
  __shared__ float s[kRedThreads];
  float acc = 0.0f;
  grid_stride(n, [&](long long i) { acc += d[i]; });
  s[threadIdx.x] = acc;
  __syncthreads();
  for (unsigned h = kRedThreads / 2; h > 1; h /= 2) {  // 7 levels with a barrier each
    if (threadIdx.x < h) s[threadIdx.x] += s[threadIdx.x + h];
    __syncthreads();
  }
  if (threadIdx.x == 0) partial[blockIdx.x] = s[0] + s[1];
}

constexpr int kSwitchBarriers = 1000, kSwitchThreads = 256;

__global__ void barriers_kf(int* out) {
  int acc = static_cast<int>(threadIdx.x);
  for (int k = 0; k < kSwitchBarriers; ++k) {
    acc = acc * 3 + k;
    __syncthreads();
  }
  out[threadIdx.x] = acc;
}

__global__ void shuffles_kf(int* out) {
  int acc = static_cast<int>(threadIdx.x);
  for (int k = 0; k < kSwitchBarriers; ++k) acc = __shfl_xor_sync(0xffffffffu, acc * 3 + k, 1);
  out[threadIdx.x] = acc;
}

__global__ void votes_kf(int* out) {
  int acc = static_cast<int>(threadIdx.x);
  for (int k = 0; k < kSwitchBarriers; ++k) acc += static_cast<int>(__ballot_sync(0xffffffffu, (acc ^ k) & 1));
  out[threadIdx.x] = acc;
}

__global__ void no_barriers_kf(int* out) {
  int acc = static_cast<int>(threadIdx.x);
  for (int k = 0; k < kSwitchBarriers; ++k) {
    acc = acc * 3 + k;
    benchmark::ClobberMemory();  // where the other kernel leaves the thread
  }
  out[threadIdx.x] = acc;
}

constexpr int kGridBarriers = 100, kGridBlocks = 8, kGridThreads = 128;

template <bool grid>
__global__ void grid_barriers_kf(int* out) {
  int acc = static_cast<int>(threadIdx.x);
  for (int k = 0; k < kGridBarriers; ++k) {
    acc = acc * 3 + k;
    if (grid)
      cooperative_groups::this_grid().sync();
    else
      __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// The launch loop of the emulation before contexts, for comparison. It
// calls kernels from host code, so the flat comparisons run with device
// memory open (the fence off) on both sides.
template <typename... P, typename... A>
void prior_launch(void (*kernel)(P...), int nblocks, int nthreads, A... args) {
  std::tuple<P...> params(args...);
  kelcuda::hostemu::detail::t_grid_dim = dim3(nblocks);
  kelcuda::hostemu::detail::t_block_dim = dim3(nthreads);
  for (int b = 0; b < nblocks; ++b) {
    kelcuda::hostemu::detail::t_block_idx = uint3{static_cast<unsigned>(b), 0, 0};
    for (int t = 0; t < nthreads; ++t) {
      kelcuda::hostemu::detail::t_thread_idx = uint3{static_cast<unsigned>(t), 0, 0};
      std::apply(kernel, params);
    }
  }
}

constexpr long long kFlatN = 1 << 22;
constexpr int kFlatBlocks = 256, kFlatThreads = 512;

struct device_floats {
  float* d = nullptr;
  long long n;
  explicit device_floats(long long count) : n(count) {
    std::vector<float> h(count);
    for (long long i = 0; i < count; ++i) h[i] = static_cast<float>(i % 1000) * 0.25f;
    cudaMalloc(&d, count * sizeof(float));
    cudaMemcpy(d, h.data(), count * sizeof(float), cudaMemcpyHostToDevice);
  }
  ~device_floats() { cudaFree(d); }
};

device_floats& flat_data() {
  static device_floats* f = new device_floats(kFlatN);  // kept for the whole run
  return *f;
}
float* flat_partial() {
  static float* p = [] {
    float* q = nullptr;
    cudaMalloc(&q, kFlatBlocks * kFlatThreads * sizeof(float));
    return q;
  }();
  return p;
}

void flat_fill_launcher(benchmark::State& st) {
  kelcuda::hostemu::set_serial(true);
  kelcuda::hostemu::set_fence(false);
  for (auto _ : st) KELCU_LAUNCH(fill_kf, kFlatBlocks, kFlatThreads)(flat_data().d, kFlatN, 1.5f);
  kelcuda::hostemu::set_fence(true);
  kelcuda::hostemu::set_serial(false);
}
void flat_fill_prior_loop(benchmark::State& st) {
  kelcuda::hostemu::set_serial(true);
  kelcuda::hostemu::set_fence(false);
  for (auto _ : st) prior_launch(fill_kf, kFlatBlocks, kFlatThreads, flat_data().d, kFlatN, 1.5f);
  kelcuda::hostemu::set_fence(true);
  kelcuda::hostemu::set_serial(false);
}
void flat_sum_launcher(benchmark::State& st) {
  kelcuda::hostemu::set_serial(true);
  kelcuda::hostemu::set_fence(false);
  for (auto _ : st) KELCU_LAUNCH(sum_kf, kFlatBlocks, kFlatThreads)(flat_data().d, kFlatN, flat_partial());
  kelcuda::hostemu::set_fence(true);
  kelcuda::hostemu::set_serial(false);
}
void flat_sum_prior_loop(benchmark::State& st) {
  kelcuda::hostemu::set_serial(true);
  kelcuda::hostemu::set_fence(false);
  for (auto _ : st) prior_launch(sum_kf, kFlatBlocks, kFlatThreads, flat_data().d, kFlatN, flat_partial());
  kelcuda::hostemu::set_fence(true);
  kelcuda::hostemu::set_serial(false);
}

constexpr long long kRedN = 1 << 24;
device_floats& red_data() {
  static device_floats* f = new device_floats(kRedN);
  return *f;
}
std::vector<float>& red_host() {
  static std::vector<float>* h = [] {
    auto* v = new std::vector<float>(kRedN);
    cudaMemcpy(v->data(), red_data().d, kRedN * sizeof(float), cudaMemcpyDeviceToHost);
    return v;
  }();
  return *h;
}

void smem_reduction_all_workers(benchmark::State& st) {
  float* partial = nullptr;
  cudaMalloc(&partial, kRedBlocks * sizeof(float));
  std::vector<float> h(kRedBlocks);
  for (auto _ : st) {
    KELCU_LAUNCH(smem_sum_kf, kRedBlocks, kRedThreads)(red_data().d, kRedN, partial);
    cudaMemcpy(h.data(), partial, kRedBlocks * sizeof(float), cudaMemcpyDeviceToHost);
    benchmark::DoNotOptimize(std::accumulate(h.begin(), h.end(), 0.0f));
  }
  cudaFree(partial);
}
void std_accumulate_one_thread(benchmark::State& st) {
  const std::vector<float>& h = red_host();
  for (auto _ : st) benchmark::DoNotOptimize(std::accumulate(h.begin(), h.end(), 0.0f));
}

int* switch_out() {
  static int* p = [] {
    int* q = nullptr;
    cudaMalloc(&q, kSwitchThreads * sizeof(int));
    return q;
  }();
  return p;
}
// Each round also times the barrier-free twin, for the cost per operation.
template <void (*kernel)(int*)>
void block_switching(benchmark::State& st, const char* counter) {
  double extra_ns = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    {
      kelcu_bench::counted c;
      KELCU_LAUNCH(kernel, 1, kSwitchThreads)(switch_out());
    }
    auto t1 = std::chrono::steady_clock::now();
    st.PauseTiming();
    KELCU_LAUNCH(no_barriers_kf, 1, kSwitchThreads)(switch_out());
    auto t2 = std::chrono::steady_clock::now();
    st.ResumeTiming();
    extra_ns += std::chrono::duration<double, std::nano>((t1 - t0) - (t2 - t1)).count();
  }
  st.counters[counter] = extra_ns / (static_cast<double>(st.iterations()) * kSwitchBarriers * kSwitchThreads);
}
void block_with_barriers(benchmark::State& st) { block_switching<barriers_kf>(st, "ns_per_switch"); }
void block_with_shuffles(benchmark::State& st) { block_switching<shuffles_kf>(st, "ns_per_op"); }
void block_with_votes(benchmark::State& st) { block_switching<votes_kf>(st, "ns_per_op"); }
void block_without_barriers(benchmark::State& st) {
  for (auto _ : st) {
    kelcu_bench::counted c;
    KELCU_LAUNCH(no_barriers_kf, 1, kSwitchThreads)(switch_out());
  }
}

// Launched cooperatively: every block on a host thread of its own.
template <bool grid>
void coop_barriers(benchmark::State& st) {
  int* out = nullptr;
  cudaMalloc(&out, kGridBlocks * kGridThreads * sizeof(int));
  void* args[] = {&out};
  for (auto _ : st) cudaLaunchCooperativeKernel(grid_barriers_kf<grid>, kGridBlocks, kGridThreads, args);
  cudaFree(out);
}
void pool_barriers(benchmark::State& st) {
  int* out = nullptr;
  cudaMalloc(&out, kGridBlocks * kGridThreads * sizeof(int));
  for (auto _ : st) KELCU_LAUNCH(grid_barriers_kf<false>, kGridBlocks, kGridThreads)(out);
  cudaFree(out);
}

// The library's wrappers with device memory fenced from host code (the
// default) and without.
template <bool fenced>
void lib_sum(benchmark::State& st) {
  kelcuda::hostemu::set_fence(fenced);
  for (auto _ : st) benchmark::DoNotOptimize(kelcuda::dbuff_sum(flat_data().d, static_cast<int>(kFlatN)));
  kelcuda::hostemu::set_fence(true);
}
template <bool fenced>
void lib_setall(benchmark::State& st) {
  kelcuda::hostemu::set_fence(fenced);
  for (auto _ : st)
    kelcuda::dbuff_setall(flat_data().d, static_cast<int>(kFlatN), 0.5f, kelcuda::kelcu_defnblocks,
                          kelcuda::kelcu_defnthreads);
  kelcuda::hostemu::set_fence(true);
}

// The device uniform fill at 2^24 against the host fill, and with the
// fence against without it.
constexpr int kFillN = 1 << 24;
template <bool fenced>
void lib_dbuff_randf(benchmark::State& st) {
  kelcuda::hostemu::set_fence(fenced);
  float* d = nullptr;
  cudaMalloc(&d, kFillN * sizeof(float));
  for (auto _ : st) kelcuda::random::dbuff_randf(d, kFillN, nullptr);
  cudaFree(d);
  kelcuda::hostemu::set_fence(true);
}
void lib_hbuff_randf(benchmark::State& st) {
  std::vector<float> h(kFillN);
  for (auto _ : st) kelcuda::random::hbuff_randf(h.data(), kFillN, nullptr);
}

}  // namespace

BENCHMARK_TEMPLATE(lib_sum, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(lib_sum, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(lib_setall, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(lib_setall, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(lib_dbuff_randf, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(lib_dbuff_randf, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lib_hbuff_randf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(flat_fill_launcher)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_fill_prior_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_sum_launcher)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_sum_prior_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(smem_reduction_all_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(std_accumulate_one_thread)->Unit(benchmark::kMillisecond);
BENCHMARK(block_with_barriers)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_without_barriers)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_with_shuffles)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_with_votes)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(coop_barriers, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(coop_barriers, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(pool_barriers)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  const int rc = kelcu_bench::run_with_ratios(argc, argv,
                                              {{"flat_fill_launcher", "flat_fill_prior_loop"},
                                               {"flat_sum_launcher", "flat_sum_prior_loop"},
                                               {"smem_reduction_all_workers", "std_accumulate_one_thread"},
                                               {"block_with_barriers", "block_without_barriers"},
                                               {"block_with_shuffles", "block_with_barriers"},
                                               {"block_with_votes", "block_with_barriers"},
                                               {"coop_barriers<true>", "coop_barriers<false>"},
                                               {"coop_barriers<false>", "pool_barriers"},
                                               {"lib_sum<true>", "lib_sum<false>"},
                                               {"lib_setall<true>", "lib_setall<false>"},
                                               {"lib_dbuff_randf<true>", "lib_dbuff_randf<false>"},
                                               {"lib_dbuff_randf<true>", "lib_hbuff_randf"}});
  return rc;
}
