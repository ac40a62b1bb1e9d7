// The host backend's kernel execution against its anchors:
// - kernels without barriers (flat), on one host thread, against plain
//   loops over the same 2^22 floats: a fill of one element per thread and a
//   grid-stride fill against d[i] = v (and that loop kept scalar); the
//   grid-stride fill against a plain loop writing the same elements in the
//   kernel's order (thread after thread, each striding over the buffer);
//   grid-stride sums against std::accumulate and against a plain loop
//   summing in the kernel's order; also against the launch loop the
//   emulation had before blocks could switch between threads (every thread
//   called in turn, nothing else);
// - flat fills of 2^24 floats on all workers against a memset of the same
//   buffer split over the same pool threads;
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcu_threadpool.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandom1_dbuff.hpp"
#include "kelcurandom1_hbuff.hpp"

namespace {

using kelcuda::detail::grid_stride;

__global__ void fill_kf(float* d, long long n, float v) {
  grid_stride(n, [&](long long i) { d[i] = v; });
}

__global__ void fill_one_kf(float* d, long long n, float v) {
  const long long i = kelcuda::detail::global_index();
  if (i < n) d[i] = v;
}

// The same with one barrier: every thread of a block is started on a
// context of its own, switched to once and ended there.
__global__ void fill_one_barrier_kf(float* d, long long n, float v) {
  const long long i = kelcuda::detail::global_index();
  __syncthreads();
  if (i < n) d[i] = v;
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
constexpr long long kMaxSumThreads = 4096 * 256;  // the largest sum grid
float* flat_partial() {
  static float* p = [] {
    float* q = nullptr;
    cudaMalloc(&q, kMaxSumThreads * sizeof(float));
    return q;
  }();
  return p;
}

// The emulation's mode for one benchmark: blocks on the calling thread
// alone or on the pool, device memory fenced from host code or open. The
// defaults (the pool, fenced) come back at its end.
struct emu_mode {
  emu_mode(bool serial, bool fenced) {
    kelcuda::hostemu::set_serial(serial);
    kelcuda::hostemu::set_fence(fenced);
  }
  ~emu_mode() {
    kelcuda::hostemu::set_fence(true);
    kelcuda::hostemu::set_serial(false);
  }
  emu_mode(const emu_mode&) = delete;
  emu_mode& operator=(const emu_mode&) = delete;
};
// One host thread, device memory open: the plain loops below touch it
// from host code.
struct one_worker : emu_mode {
  one_worker() : emu_mode(true, false) {}
};

constexpr int kOneThreads = 256;
constexpr int kOneBlocks = static_cast<int>(kFlatN / kOneThreads);

// One worker launching a fill of the flat buffer per iteration.
template <typename Launch>
void counted_fills(benchmark::State& st, Launch launch) {
  one_worker w;
  float* d = flat_data().d;  // made before the first counted iteration
  for (auto _ : st) {
    kelcu_bench::counted c;
    launch(d);
  }
}
void flat_fill_one_per_thread(benchmark::State& st) {
  counted_fills(st, [](float* d) { KELCU_LAUNCH(fill_one_kf, kOneBlocks, kOneThreads)(d, kFlatN, 1.5f); });
}
void contexts_fill_one_per_thread(benchmark::State& st) {
  counted_fills(st, [](float* d) { KELCU_LAUNCH(fill_one_barrier_kf, kOneBlocks, kOneThreads)(d, kFlatN, 1.5f); });
}
void flat_fill_launcher(benchmark::State& st) {
  counted_fills(st, [](float* d) { KELCU_LAUNCH(fill_kf, kFlatBlocks, kFlatThreads)(d, kFlatN, 1.5f); });
}
void flat_fill_prior_loop(benchmark::State& st) {
  one_worker w;
  for (auto _ : st) prior_launch(fill_kf, kFlatBlocks, kFlatThreads, flat_data().d, kFlatN, 1.5f);
}
void plain_fill(benchmark::State& st) {
  one_worker w;
  float* d = flat_data().d;
  for (auto _ : st) {
    kelcu_bench::counted c;
    for (long long i = 0; i < kFlatN; ++i) d[i] = 1.5f;
    benchmark::ClobberMemory();
  }
}
// The same loop kept scalar: what the emulation, one element per thread,
// can reach without vectorising across threads.
__attribute__((optimize("no-tree-vectorize"), noinline)) void scalar_fill(float* d, long long n, float v) {
  for (long long i = 0; i < n; ++i) d[i] = v;
}
void plain_fill_scalar(benchmark::State& st) {
  one_worker w;
  float* d = flat_data().d;
  for (auto _ : st) {
    kelcu_bench::counted c;
    scalar_fill(d, kFlatN, 1.5f);
    benchmark::ClobberMemory();
  }
}
void plain_fill_kernel_order(benchmark::State& st) {
  one_worker w;
  float* d = flat_data().d;
  const long long stride = static_cast<long long>(kFlatBlocks) * kFlatThreads;
  for (auto _ : st) {
    kelcu_bench::counted c;
    for (long long t = 0; t < stride; ++t)
      for (long long i = t; i < kFlatN; i += stride) d[i] = 1.5f;
    benchmark::ClobberMemory();
  }
}

// Sums over a grid of st.range(0) blocks of kSumThreads threads.
constexpr int kSumThreads = 256;
void flat_sum_launcher(benchmark::State& st) {
  one_worker w;
  const int blocks = static_cast<int>(st.range(0));
  const float* d = flat_data().d;
  float* partial = flat_partial();
  for (auto _ : st) {
    kelcu_bench::counted c;
    KELCU_LAUNCH(sum_kf, blocks, kSumThreads)(d, kFlatN, partial);
  }
}
void flat_sum_prior_loop(benchmark::State& st) {
  one_worker w;
  const int blocks = static_cast<int>(st.range(0));
  for (auto _ : st) prior_launch(sum_kf, blocks, kSumThreads, flat_data().d, kFlatN, flat_partial());
}
void plain_sum_kernel_order(benchmark::State& st) {
  one_worker w;
  const float* d = flat_data().d;
  float* partial = flat_partial();
  const long long stride = st.range(0) * kSumThreads;
  for (auto _ : st) {
    kelcu_bench::counted c;
    for (long long t = 0; t < stride; ++t) {
      float acc = 0.0f;
      for (long long i = t; i < kFlatN; i += stride) acc += d[i];
      partial[t] = acc;
    }
    benchmark::ClobberMemory();
  }
}
void std_accumulate_flat(benchmark::State& st) {
  one_worker w;
  const float* d = flat_data().d;
  for (auto _ : st) {
    kelcu_bench::counted c;
    benchmark::DoNotOptimize(std::accumulate(d, d + kFlatN, 0.0f));
  }
}

// All workers: fills of 2^24 floats, one element per thread and grid-stride
// over 1024 blocks of 256 threads, against memset on the same pool.
constexpr long long kWideN = 1 << 24;
device_floats& wide_data() {
  static device_floats* f = new device_floats(kWideN);
  return *f;
}
void flat_fill_all_workers(benchmark::State& st) {
  float* d = wide_data().d;
  for (auto _ : st) {
    KELCU_LAUNCH(fill_one_kf, static_cast<int>(kWideN / kOneThreads), kOneThreads)(d, kWideN, 1.5f);
    cudaDeviceSynchronize();
  }
}
void flat_fill_grid_stride_all_workers(benchmark::State& st) {
  float* d = wide_data().d;
  for (auto _ : st) {
    KELCU_LAUNCH(fill_kf, 1024, 256)(d, kWideN, 1.5f);
    cudaDeviceSynchronize();
  }
}
// The buffer in chunks of 1 MiB, which the pool threads take in turn; each
// is written by write(start, bytes).
struct chunk_job {
  char* base;
  std::size_t bytes, chunk;
};
template <void (*write)(char*, std::size_t)>
void write_chunks(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
  const chunk_job& j = *static_cast<const chunk_job*>(ctx);
  for (unsigned long long c; (c = next.fetch_add(1)) < n;)
    write(j.base + c * j.chunk, std::min<std::size_t>(j.chunk, j.bytes - c * j.chunk));
}
template <void (*write)(char*, std::size_t)>
void pool_chunks(benchmark::State& st) {
  emu_mode open(false, false);
  chunk_job j{reinterpret_cast<char*>(wide_data().d), kWideN * sizeof(float), std::size_t{1} << 20};
  const unsigned long long chunks = (j.bytes + j.chunk - 1) / j.chunk;
  auto& pool = kelcuda::detail::thread_pool::get();
  for (auto _ : st) pool.run(kelcuda::detail::thread_pool::hardware_threads(), write_chunks<write>, &j, chunks);
}
void zero_bytes(char* p, std::size_t bytes) { std::memset(p, 0, bytes); }
// A plain loop of float stores, as compiled code writes them: what the
// kernel's stores cost without the emulation (memset may write lines
// without reading them first).
void store_floats(char* p, std::size_t bytes) {
  float* f = reinterpret_cast<float*>(p);
  for (std::size_t i = 0; i < bytes / sizeof(float); ++i) f[i] = 1.5f;
  benchmark::ClobberMemory();
}
void pool_memset(benchmark::State& st) { pool_chunks<zero_bytes>(st); }
void pool_fill_loop(benchmark::State& st) { pool_chunks<store_floats>(st); }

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

// Launches of small grids (st.range(0) blocks of 128 threads, a few
// instructions each): what a launch itself costs, on all workers and on
// one, with device memory fenced from host code (the default) and without.
__global__ void add_one_kf(int* d, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) d[i] += 1;
}
template <bool all, bool fenced>
void small_launch(benchmark::State& st) {
  emu_mode mode(!all, fenced);
  const int blocks = static_cast<int>(st.range(0)), n = blocks * 128;
  int* d = nullptr;
  cudaMalloc(&d, n * sizeof(int));
  for (auto _ : st) KELCU_LAUNCH(add_one_kf, blocks, 128)(d, n);
  cudaFree(d);
}

// The library's wrappers with device memory fenced from host code (the
// default) and without.
template <bool fenced>
void lib_sum(benchmark::State& st) {
  emu_mode mode(false, fenced);
  for (auto _ : st) benchmark::DoNotOptimize(kelcuda::dbuff_sum(flat_data().d, static_cast<int>(kFlatN)));
}
template <bool fenced>
void lib_setall(benchmark::State& st) {
  emu_mode mode(false, fenced);
  for (auto _ : st)
    kelcuda::dbuff_setall(flat_data().d, static_cast<int>(kFlatN), 0.5f, kelcuda::kelcu_defnblocks,
                          kelcuda::kelcu_defnthreads);
}

// The device uniform fill at 2^24 against the host fill, and with the
// fence against without it.
constexpr int kFillN = 1 << 24;
template <bool fenced>
void lib_dbuff_randf(benchmark::State& st) {
  emu_mode mode(false, fenced);
  float* d = nullptr;
  cudaMalloc(&d, kFillN * sizeof(float));
  for (auto _ : st) kelcuda::random::dbuff_randf(d, kFillN, nullptr);
  cudaFree(d);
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
BENCHMARK(flat_fill_one_per_thread)->Unit(benchmark::kMillisecond);
BENCHMARK(contexts_fill_one_per_thread)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_fill_launcher)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_fill_prior_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_fill)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_fill_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_fill_kernel_order)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_sum_launcher)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_sum_prior_loop)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_sum_kernel_order)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(std_accumulate_flat)->Unit(benchmark::kMillisecond);
BENCHMARK(flat_fill_all_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(flat_fill_grid_stride_all_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pool_memset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pool_fill_loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(smem_reduction_all_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(std_accumulate_one_thread)->Unit(benchmark::kMillisecond);
BENCHMARK(block_with_barriers)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_without_barriers)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_with_shuffles)->Unit(benchmark::kMicrosecond);
BENCHMARK(block_with_votes)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(coop_barriers, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(coop_barriers, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(pool_barriers)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(small_launch, true, true)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(small_launch, false, true)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(small_launch, true, false)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(small_launch, false, false)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  const int rc = kelcu_bench::run_with_ratios(argc, argv,
                                              {{"flat_fill_one_per_thread", "plain_fill"},
                                               {"contexts_fill_one_per_thread", "flat_fill_one_per_thread"},
                                               {"flat_fill_one_per_thread", "plain_fill_scalar"},
                                               {"flat_fill_launcher", "plain_fill"},
                                               {"flat_fill_launcher", "plain_fill_kernel_order"},
                                               {"flat_fill_launcher", "flat_fill_prior_loop"},
                                               {"flat_sum_launcher/256", "std_accumulate_flat"},
                                               {"flat_sum_launcher/1024", "std_accumulate_flat"},
                                               {"flat_sum_launcher/4096", "std_accumulate_flat"},
                                               {"flat_sum_launcher/256", "plain_sum_kernel_order/256"},
                                               {"flat_sum_launcher/1024", "plain_sum_kernel_order/1024"},
                                               {"flat_sum_launcher/4096", "plain_sum_kernel_order/4096"},
                                               {"flat_sum_launcher/1024", "flat_sum_prior_loop/1024"},
                                               {"flat_fill_all_workers", "pool_memset"},
                                               {"flat_fill_all_workers", "pool_fill_loop"},
                                               {"pool_fill_loop", "pool_memset"},
                                               {"flat_fill_grid_stride_all_workers", "pool_memset"},
                                               {"smem_reduction_all_workers", "std_accumulate_one_thread"},
                                               {"block_with_barriers", "block_without_barriers"},
                                               {"block_with_shuffles", "block_with_barriers"},
                                               {"block_with_votes", "block_with_barriers"},
                                               {"coop_barriers<true>", "coop_barriers<false>"},
                                               {"coop_barriers<false>", "pool_barriers"},
                                               {"small_launch<true, true>/4", "small_launch<false, true>/4"},
                                               {"small_launch<true, true>/64", "small_launch<false, true>/64"},
                                               {"small_launch<true, true>/1024", "small_launch<false, true>/1024"},
                                               {"small_launch<true, false>/4", "small_launch<false, false>/4"},
                                               {"small_launch<true, false>/64", "small_launch<false, false>/64"},
                                               {"small_launch<true, false>/1024", "small_launch<false, false>/1024"},
                                               {"lib_sum<true>", "lib_sum<false>"},
                                               {"lib_setall<true>", "lib_setall<false>"},
                                               {"lib_dbuff_randf<true>", "lib_dbuff_randf<false>"},
                                               {"lib_dbuff_randf<true>", "lib_hbuff_randf"}});
  return rc;
}
