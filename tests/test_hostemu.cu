// The host emulation layer behaves as the runtime does for what the library
// relies on: memory checks, launch validation, devices and per-thread errors.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurarray.hpp"

namespace emu = kelcuda::hostemu;

namespace {

__global__ void mark_kf(int* hits, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(&hits[i], 1);
}

__global__ void count_kf(int* calls) { atomicAdd(calls, 1); }

struct offsets {
  int base, step;
};
// Changes its own parameters before using them: every thread must start
// from the launch's values, whichever threads ran before it on the block's
// host thread. With a barrier the block moves onto contexts part way.
template <bool barrier>
__global__ void own_params_kf(int* out, int extra, offsets o) {
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  extra += static_cast<int>(t);
  o.base += o.step * static_cast<int>(t);
  out += b * blockDim.x * blockDim.y * blockDim.z;
  if (barrier) __syncthreads();
  // Read again after the switches: still the thread's own.
  const unsigned ta = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[t] = ta == t ? o.base + extra : -2;
  o.step = -1;
  out = nullptr;
}

__global__ void count_host_kf(std::atomic<int>* calls) { calls->fetch_add(1); }

}  // namespace

TEST(hostemu, copy_outside_live_block_fails_and_changes_nothing) {
  kelcu_test::emu_restore restore;
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(float)), cudaSuccess);
  float src[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(cudaMemcpy(d, src, 4 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);

  float junk[4] = {9, 9, 9, 9};
  struct {
    void* dst;
    const void* src;
    size_t bytes;
    cudaMemcpyKind kind;
  } bad[] = {
      {d, src, 5 * sizeof(float), cudaMemcpyHostToDevice},      // runs past the end
      {d + 1, src, 4 * sizeof(float), cudaMemcpyHostToDevice},  // starts inside, ends past
      {junk, d + 4, sizeof(float), cudaMemcpyDeviceToHost},     // one past the end
      {junk, src, sizeof(float), cudaMemcpyDeviceToHost},       // a host address as device
      {nullptr, src, sizeof(float), cudaMemcpyHostToDevice},
  };
  for (auto& b : bad) {
    EXPECT_EQ(cudaMemcpy(b.dst, b.src, b.bytes, b.kind), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "one read clears the error";
  }
  float back[4] = {};
  ASSERT_EQ(cudaMemcpy(back, d, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::vector<float>(back, back + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(junk[0], 9.0f);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(hostemu, free_of_unknown_or_interior_address_fails_and_keeps_the_block) {
  kelcu_test::emu_restore restore;
  size_t before = emu::live_blocks();
  char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  int host = 0;
  EXPECT_EQ(cudaFree(d + 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(emu::live_blocks(), before + 1);
  EXPECT_EQ(emu::live_bytes() >= 64u, true);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "double free is caught";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(emu::live_blocks(), before);
  cudaGetLastError();
}

TEST(hostemu, rejected_launch_configurations_run_nothing) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> calls{std::vector<int>(1)};
  struct {
    dim3 grid, block;
  } bad[] = {{dim3(1), dim3(0)}, {dim3(0), dim3(32)}, {dim3(1), dim3(1025)}, {dim3(2), dim3(32, 32, 2)}};
  for (auto& b : bad) {
    KELCU_LAUNCH(count_kf, b.grid, b.block)(calls.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  EXPECT_EQ(calls.read()[0], 0);
  KELCU_LAUNCH(count_kf, 3, 1024)(calls.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(calls.read()[0], 3 * 1024);
}

TEST(hostemu, every_global_index_is_visited_once) {
  kelcu_test::emu_restore restore;
  for (bool serial : {false, true}) {
    emu::set_serial(serial);
    const int n = 1000 * 256;
    kelcu_test::device_buffer<int> hits{std::vector<int>(n)};
    KELCU_LAUNCH(mark_kf, 1000, 256)(hits.get(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    int wrong = 0;
    for (int h : hits.read()) wrong += h != 1;
    EXPECT_EQ(wrong, 0) << "serial=" << serial;
  }
}

// Each thread's index and parameters, over 3D blocks and grids, through the
// launch by name (KELCU_LAUNCH) and through the kernel's address, with and
// without a barrier. The block driver runs a row's threads four at a time
// and the rest one by one: rows of 3, 5 and 8 take every path. The second
// shape has as many threads as the first, in other rows.
TEST(hostemu, every_thread_starts_from_the_launch_arguments) {
  kelcu_test::emu_restore restore;
  const dim3 grid(2, 3, 2);
  for (const dim3 block : {dim3(5, 3, 4), dim3(4, 5, 3), dim3(3, 2, 1), dim3(8, 1, 3)}) {
    const int per_block = static_cast<int>(block.x * block.y * block.z), n = 12 * per_block;
    std::vector<int> want(n);
    for (int b = 0; b < 12; ++b)
      for (int t = 0; t < per_block; ++t) want[b * per_block + t] = 100 + 7 * t + 9 + t;
    for (bool serial : {false, true}) {
      emu::set_serial(serial);
      for (int form = 0; form < 4; ++form) {
        kelcu_test::device_buffer<int> out{std::vector<int>(n, -1)};
        const offsets o{100, 7};
        switch (form) {
          case 0: KELCU_LAUNCH(own_params_kf<false>, grid, block)(out.get(), 9, o); break;
          case 1: KELCU_LAUNCH(own_params_kf<true>, grid, block)(out.get(), 9, o); break;
          case 2: emu::make_launcher(own_params_kf<false>, grid, block)(out.get(), 9, o); break;
          default: emu::make_launcher(own_params_kf<true>, grid, block)(out.get(), 9, o); break;
        }
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(out.read(), want) << "block.x " << block.x << " form " << form << " serial=" << serial;
      }
    }
  }
}

TEST(hostemu, set_device_checks_the_range_and_keeps_the_current_device) {
  kelcu_test::emu_restore restore;
  emu::set_device_count(3);
  int count = 0, dev = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  for (int bad : {-1, 3}) {
    EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 2);
  }
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  EXPECT_EQ(emu::device_of(p), 2);
  cudaFree(p);
}

TEST(hostemu, no_device_fails_every_device_call) {
  kelcu_test::emu_restore restore;
  emu::set_device_count(0);
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  std::atomic<int> calls{0};
  KELCU_LAUNCH(count_host_kf, 1, 1)(&calls);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(kelcu_test::have_device());
}

// Memory made while a device existed cannot be copied, set or freed once
// there is none, as on a machine whose runtime cannot start; the mirrored
// array's transfers then report failure instead of success.
TEST(hostemu, no_device_fails_copies_sets_and_frees_too) {
  kelcu_test::emu_restore restore;
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(float)), cudaSuccess);
  kelcuda::curarray<int> q;
  ASSERT_EQ(q.init(2), kelcuda::kelcu_success);
  q.resize_array(0, 3);
  ASSERT_EQ(q.device_send(), kelcuda::kelcu_success);
  emu::set_device_count(0);
  float h[4] = {1, 2, 3, 4}, h2[4] = {};
  EXPECT_EQ(cudaMemcpy(d, h, sizeof h, cudaMemcpyHostToDevice), cudaErrorNoDevice);
  EXPECT_EQ(cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost), cudaErrorNoDevice);
  EXPECT_EQ(cudaMemcpy(h2, h, sizeof h, cudaMemcpyHostToHost), cudaErrorNoDevice);
  EXPECT_EQ(cudaMemset(d, 0, sizeof h), cudaErrorNoDevice);
  EXPECT_EQ(cudaFree(d), cudaErrorNoDevice);
  EXPECT_EQ(cudaFree(nullptr), cudaErrorNoDevice);
  EXPECT_EQ(h2[0], 0.0f);
  kelcu_test::captured([&] {
    EXPECT_EQ(kelcuda::curarray_push(&q), kelcuda::kelcu_failure);
    EXPECT_EQ(kelcuda::curarray_pull(&q), kelcuda::kelcu_failure);
  });
  cudaGetLastError();
  emu::set_device_count(1);
  EXPECT_EQ(cudaFree(d), cudaSuccess) << "the block outlived the outage";
  EXPECT_EQ(kelcuda::curarray_device_delete(&q), kelcuda::kelcu_success);
}

TEST(hostemu, last_error_belongs_to_its_host_thread) {
  kelcu_test::emu_restore restore;
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  cudaError_t seen_by_other = cudaErrorNoDevice;
  std::thread([&] { seen_by_other = cudaGetLastError(); }).join();
  EXPECT_EQ(seen_by_other, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(hostemu, fault_injection_fails_exactly_the_nth_call) {
  kelcu_test::emu_restore restore;
  size_t before = emu::live_blocks();
  void *a = nullptr, *b = nullptr, *c = nullptr;
  emu::fail_malloc(2);
  EXPECT_EQ(cudaMalloc(&a, 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 8), cudaSuccess);
  EXPECT_EQ(b, nullptr);
  int x = 5;
  emu::fail_memcpy(1);
  EXPECT_EQ(cudaMemcpy(a, &x, sizeof x, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(a, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess);
  cudaFree(a);
  cudaFree(c);
  EXPECT_EQ(emu::live_blocks(), before);
  cudaGetLastError();
}

// ---------------------------------------------------------------- kernels
// Typical kernels of the CUDA language, each against a plain serial
// computation of the same result.

namespace {

constexpr int kRedThreads = 256;

// Grid-stride partial sums, then a shared-memory tree in the block.
__global__ void tree_sum_kf(const int* in, int n, long long* partial) {
  __shared__ long long s[kRedThreads];
  long long acc = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) acc += in[i];
  s[threadIdx.x] = acc;
  __syncthreads();
  for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
    if (threadIdx.x < h) s[threadIdx.x] += s[threadIdx.x + h];
    __syncthreads();
  }
  if (threadIdx.x == 0) partial[blockIdx.x] = s[0];
}

// Shuffles within each warp, one atomic per warp.
__global__ void warp_sum_kf(const int* in, int n, unsigned long long* total) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  int v = i < n ? in[i] : 0;
  for (int d = warpSize / 2; d > 0; d /= 2) v += __shfl_down_sync(0xffffffffu, v, d);
  if ((threadIdx.x & (warpSize - 1)) == 0) atomicAdd(total, static_cast<unsigned long long>(v));
}

constexpr int kBins = 64;
__global__ void histogram_kf(const unsigned* in, int n, unsigned* bins) {
  __shared__ unsigned local[kBins];
  for (int b = threadIdx.x; b < kBins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    atomicAdd(&local[in[i] % kBins], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < kBins; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

// Hillis-Steele inclusive scan of one block, double-buffered.
constexpr int kScanThreads = 512;
__global__ void block_scan_kf(const int* in, int* out) {
  __shared__ int buf[2][kScanThreads];
  const int t = threadIdx.x;
  int cur = 0;
  buf[cur][t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (int off = 1; off < kScanThreads; off *= 2) {
    buf[1 - cur][t] = buf[cur][t] + (t >= off ? buf[cur][t - off] : 0);
    cur = 1 - cur;
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + t] = buf[cur][t];
}

// C = A B with 16 x 16 shared tiles on 2-D blocks; k runs in order, so the
// sums are those of the serial loop.
constexpr int kTile = 16;
__global__ void tiled_matmul_kf(const float* A, const float* B, float* C, int n) {
  __shared__ float ta[kTile][kTile];
  __shared__ float tb[kTile][kTile];
  const int row = blockIdx.y * kTile + threadIdx.y, col = blockIdx.x * kTile + threadIdx.x;
  float acc = 0.0f;
  for (int k0 = 0; k0 < n; k0 += kTile) {
    ta[threadIdx.y][threadIdx.x] = A[row * n + k0 + threadIdx.x];
    tb[threadIdx.y][threadIdx.x] = B[(k0 + threadIdx.y) * n + col];
    __syncthreads();
    for (int k = 0; k < kTile; ++k) acc += ta[threadIdx.y][k] * tb[k][threadIdx.x];
    __syncthreads();
  }
  C[row * n + col] = acc;
}

// Reverses each block's slice through dynamic shared memory.
__global__ void reverse_dynamic_kf(const double* in, double* out) {
  KELCU_DYNAMIC_SHARED(double, s);
  const int t = threadIdx.x, base = blockIdx.x * blockDim.x;
  s[t] = in[base + t];
  __syncthreads();
  out[base + t] = s[blockDim.x - 1 - t];
}

// Votes on predicates known in advance: t % 3 == 0.
__global__ void votes_kf(int* count, unsigned* ballots, int* all_any) {
  const int t = threadIdx.x;
  const int p = t % 3 == 0;
  const int c = __syncthreads_count(p);
  const int a = __syncthreads_and(t < 1000);
  const int o = __syncthreads_or(t == 77);
  const unsigned b = __ballot_sync(0xffffffffu, p);
  const int wall = __all_sync(0xffffffffu, t >= 0), wany = __any_sync(0xffffffffu, t == 5);
  if (t == 0) {
    *count = c;
    all_any[0] = a;
    all_any[1] = o;
    all_any[2] = wall;
    all_any[3] = wany;
  }
  if (t % 32 == 0) ballots[t / 32] = b;
}

__global__ void scale_kf(float* v, int n, float f) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) v[i] *= f;
}

// Every (block, thread) of a 3-D launch writes its linear index once.
__global__ void coords3d_kf(int* out) {
  const int b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const int t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const int nt = blockDim.x * blockDim.y * blockDim.z;
  __syncthreads();
  atomicAdd(&out[b * nt + t], b * nt + t + 1);
}

// Shuffles within segments narrower than the warp.
__global__ void shuffle_widths_kf(int* out) {
  const int v = 100 + static_cast<int>(threadIdx.x);
  const int t = threadIdx.x;
  out[4 * t + 0] = __shfl_xor_sync(0xffffffffu, v, 1, 8);
  out[4 * t + 1] = __shfl_up_sync(0xffffffffu, v, 3, 16);
  out[4 * t + 2] = __shfl_sync(0xffffffffu, v, 5 + 8, 8);
  out[4 * t + 3] = __shfl_down_sync(0xffffffffu, v, 2, 4);
}

std::vector<int> iota_mod(int n, int m) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = (i * 7919) % m - m / 2;
  return v;
}

}  // namespace

TEST(hostemu_kernels, typical_kernels_match_serial_computations) {
  kelcu_test::emu_restore restore;
  struct kcase {
    const char* name;
    void (*run)();
  };
  static const kcase cases[] = {
      {"shared-memory tree reduction",
       [] {
         const int n = 30011, nb = 9;
         auto in = iota_mod(n, 1001);
         kelcu_test::device_buffer<int> d(in);
         kelcu_test::device_buffer<long long> part{std::vector<long long>(nb)};
         KELCU_LAUNCH(tree_sum_kf, nb, kRedThreads)(d.get(), n, part.get());
         ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         long long got = 0, want = 0;
         for (long long p : part.read()) got += p;
         for (int v : in) want += v;
         EXPECT_EQ(got, want);
       }},
      {"warp-shuffle reduction",
       [] {
         const int n = 5000;  // the last warp is partly past n
         auto in = iota_mod(n, 333);
         for (int& v : in) v += 200;
         kelcu_test::device_buffer<int> d(in);
         kelcu_test::device_buffer<unsigned long long> tot{std::vector<unsigned long long>(1)};
         KELCU_LAUNCH(warp_sum_kf, (n + 127) / 128, 128)(d.get(), n, tot.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         unsigned long long want = 0;
         for (int v : in) want += static_cast<unsigned long long>(v);
         EXPECT_EQ(tot.read()[0], want);
       }},
      {"histogram with shared and global atomics",
       [] {
         const int n = 20011;
         std::vector<unsigned> in(n);
         for (int i = 0; i < n; ++i) in[i] = static_cast<unsigned>(i) * 2654435761u >> 7;
         kelcu_test::device_buffer<unsigned> d(in);
         kelcu_test::device_buffer<unsigned> bins{std::vector<unsigned>(kBins)};
         KELCU_LAUNCH(histogram_kf, 6, 96)(d.get(), n, bins.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<unsigned> want(kBins);
         for (unsigned v : in) ++want[v % kBins];
         EXPECT_EQ(bins.read(), want);
       }},
      {"block-wide inclusive scan",
       [] {
         const int nb = 2;
         auto in = iota_mod(nb * kScanThreads, 97);
         kelcu_test::device_buffer<int> d(in), out(std::vector<int>(in.size()));
         KELCU_LAUNCH(block_scan_kf, nb, kScanThreads)(d.get(), out.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<int> want(in.size());
         for (int b = 0; b < nb; ++b) {
           int acc = 0;
           for (int t = 0; t < kScanThreads; ++t) want[b * kScanThreads + t] = acc += in[b * kScanThreads + t];
         }
         EXPECT_EQ(out.read(), want);
       }},
      {"tiled matrix product on 2-D blocks",
       [] {
         const int n = 48;
         std::vector<float> A(n * n), B(n * n);
         for (int i = 0; i < n * n; ++i) {
           A[i] = static_cast<float>((i * 37) % 101) / 7.0f - 5.0f;
           B[i] = static_cast<float>((i * 53) % 89) / 3.0f - 11.0f;
         }
         kelcu_test::device_buffer<float> dA(A), dB(B), dC(std::vector<float>(n * n));
         KELCU_LAUNCH(tiled_matmul_kf, dim3(n / kTile, n / kTile), dim3(kTile, kTile))(dA.get(), dB.get(), dC.get(), n);
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<float> want(n * n);
         for (int r = 0; r < n; ++r)
           for (int c = 0; c < n; ++c) {
             float acc = 0.0f;
             for (int k = 0; k < n; ++k) acc += A[r * n + k] * B[k * n + c];
             want[r * n + c] = acc;
           }
         auto got = dC.read();
         EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
       }},
      {"dynamic shared memory sized by the launch",
       [] {
         const int nb = 5, nt = 200;
         std::vector<double> in(nb * nt);
         for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5 * static_cast<double>(i);
         kelcu_test::device_buffer<double> d(in), out(std::vector<double>(in.size()));
         KELCU_LAUNCH(reverse_dynamic_kf, nb, nt, nt * sizeof(double))(d.get(), out.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<double> want(in.size());
         for (int b = 0; b < nb; ++b)
           for (int t = 0; t < nt; ++t) want[b * nt + t] = in[b * nt + nt - 1 - t];
         EXPECT_EQ(out.read(), want);
       }},
      {"__syncthreads_count and warp votes on known predicates",
       [] {
         const int nt = 200;  // the last warp has 8 lanes
         kelcu_test::device_buffer<int> count{std::vector<int>(1)}, flags{std::vector<int>(4)};
         kelcu_test::device_buffer<unsigned> ballots{std::vector<unsigned>(7)};
         KELCU_LAUNCH(votes_kf, 1, nt)(count.get(), ballots.get(), flags.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         EXPECT_EQ(count.read()[0], 67);  // 0, 3, ..., 198
         EXPECT_EQ(flags.read(), (std::vector<int>{1, 1, 1, 1}));
         std::vector<unsigned> want(7);
         for (int t = 0; t < nt; ++t)
           if (t % 3 == 0) want[t / 32] |= 1u << (t % 32);
         EXPECT_EQ(ballots.read(), want);
       }},
      {"shuffles with a width",
       [] {
         kelcu_test::device_buffer<int> out{std::vector<int>(4 * 64)};
         KELCU_LAUNCH(shuffle_widths_kf, 1, 64)(out.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<int> want(4 * 64);
         for (int t = 0; t < 64; ++t) {
           const int lane = t % 32, base = t - lane;
           want[4 * t + 0] = 100 + base + (lane ^ 1);
           want[4 * t + 1] = 100 + (lane % 16 >= 3 ? t - 3 : t);  // below the segment: own value
           want[4 * t + 2] = 100 + base + (lane / 8) * 8 + 5;     // source lane taken modulo the width
           want[4 * t + 3] = 100 + (lane % 4 + 2 < 4 ? t + 2 : t);
         }
         EXPECT_EQ(out.read(), want);
       }},
      {"3-D grid and blocks visit every thread once",
       [] {
         const dim3 g(3, 2, 2), b(4, 3, 5);
         const int total = 12 * 60;
         kelcu_test::device_buffer<int> out{std::vector<int>(total)};
         KELCU_LAUNCH(coords3d_kf, g, b)(out.get());
         ASSERT_EQ(cudaGetLastError(), cudaSuccess);
         std::vector<int> want(total);
         for (int i = 0; i < total; ++i) want[i] = i + 1;
         EXPECT_EQ(out.read(), want);
       }},
      {"a stream runs its copies, kernels and events in order",
       [] {
         const int n = 3000;
         float* pinned = nullptr;
         ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(float)), cudaSuccess);
         for (int i = 0; i < n; ++i) pinned[i] = static_cast<float>(i);
         float* d = nullptr;
         ASSERT_EQ(cudaMalloc(&d, 2 * n * sizeof(float)), cudaSuccess);
         cudaStream_t s;
         cudaEvent_t e0, e1;
         ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
         ASSERT_EQ(cudaEventCreate(&e0), cudaSuccess);
         ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(e0, s), cudaSuccess);
         EXPECT_EQ(cudaMemsetAsync(d + n, 0, n * sizeof(float), s), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(d, pinned, n * sizeof(float), cudaMemcpyHostToDevice, s), cudaSuccess);
         KELCU_LAUNCH(scale_kf, 8, 64, 0, s)(d, n, 2.0f);
         EXPECT_EQ(cudaMemcpyAsync(d + n, d, n / 2 * sizeof(float), cudaMemcpyDeviceToDevice, s), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(pinned, d + n, n * sizeof(float), cudaMemcpyDefault, s), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(e1, s), cudaSuccess);
         EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
         EXPECT_EQ(cudaEventSynchronize(e1), cudaSuccess);
         float ms = -1.0f;
         EXPECT_EQ(cudaEventElapsedTime(&ms, e0, e1), cudaSuccess);
         EXPECT_GE(ms, 0.0f);
         int wrong = 0;
         for (int i = 0; i < n; ++i) wrong += pinned[i] != (i < n / 2 ? 2.0f * static_cast<float>(i) : 0.0f);
         EXPECT_EQ(wrong, 0);
         EXPECT_EQ(cudaEventDestroy(e0), cudaSuccess);
         EXPECT_EQ(cudaEventDestroy(e1), cudaSuccess);
         EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
         EXPECT_EQ(cudaFree(d), cudaSuccess);
         EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
       }},
  };
  for (bool serial : {false, true}) {
    emu::set_serial(serial);
    for (const kcase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (serial ? ", serial" : ""));
      c.run();
    }
  }
}

namespace {
__global__ void flat_kf(int* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) out[i] = i;
}
__global__ void big_dynamic_kf(unsigned char* out) {
  KELCU_DYNAMIC_SHARED(unsigned char, s);
  s[threadIdx.x * 1000] = static_cast<unsigned char>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s[(blockDim.x - 1 - threadIdx.x) * 1000];
}
}  // namespace

TEST(hostemu_kernels, only_blocks_that_reach_a_barrier_use_contexts) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> d{std::vector<int>(4096)};
  long long before = emu::context_blocks();
  KELCU_LAUNCH(flat_kf, 16, 256)(d.get(), 4096);
  EXPECT_EQ(emu::context_blocks(), before);
  KELCU_LAUNCH(coords3d_kf, 4, 32)(d.get());
  EXPECT_EQ(emu::context_blocks(), before + 4);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(hostemu_kernels, launches_that_break_a_limit_fail_and_run_nothing) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<unsigned char> out{std::vector<unsigned char>(64, 7)};
  const size_t big = 60 * 1000;  // above the default 48 KiB
  long long launches = emu::launch_count();
  KELCU_LAUNCH(big_dynamic_kf, 1, 60, big)(out.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(emu::launch_count(), launches);
  EXPECT_EQ(out.read()[0], 7);

  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024u);
  EXPECT_EQ(cudaFuncSetAttribute(big_dynamic_kf, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 static_cast<int>(prop.sharedMemPerBlockOptin) + 1),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(big_dynamic_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(big)),
            cudaSuccess);
  KELCU_LAUNCH(big_dynamic_kf, 1, 60, big)(out.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.read()[0], 59);
  KELCU_LAUNCH(big_dynamic_kf, 1, 60, big + 1)(out.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  KELCU_LAUNCH(flat_kf, 1, 1, 0, s)(nullptr, 0);  // a destroyed stream
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  for (dim3 b : {dim3(1025), dim3(1, 1025), dim3(1, 1, 65), dim3(64, 16, 2)}) {
    KELCU_LAUNCH(flat_kf, 1, b)(nullptr, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  for (dim3 g : {dim3(1, 65536), dim3(1, 1, 65536)}) {
    KELCU_LAUNCH(flat_kf, g, 1)(nullptr, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  EXPECT_EQ(emu::launch_count(), launches + 1);
}

namespace {
__global__ void early_return_kf(int* out) {
  if (threadIdx.x == 3) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}
}  // namespace

TEST(hostemu_kernels, a_barrier_some_threads_never_reach_fails_the_launch) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> d{std::vector<int>(64)};
  testing::internal::CaptureStderr();
  KELCU_LAUNCH(early_return_kf, 2, 64)(d.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_NE(err.find("divergent barrier in kernel early_return_kf, block (0, 0, 0): 63 of 64 threads wait at "
                     "__syncthreads, 0 at a warp operation, 1 returned"),
            std::string::npos)
      << err;
}

TEST(hostemu_kernels, integer_and_float_intrinsics) {
  EXPECT_EQ(__popc(0xf0f0f0f1u), 17);
  EXPECT_EQ(__popcll(0xffffffffffffffffull), 64);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__clzll(1ll << 40), 23);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(0x50), 5);
  EXPECT_EQ(__ffsll(1ll << 40), 41);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
  EXPECT_EQ(__mul24(0x00ffffff, 2), -2);  // 24-bit -1 times 2
  EXPECT_EQ(__mul24(1000, 3000), 3000000);
  EXPECT_EQ(__umul24(0x01000003u, 5u), 15u);
  EXPECT_EQ(__umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu);
  EXPECT_EQ(__mulhi(-2, 0x40000000), -1);
  EXPECT_EQ(__umul64hi(0xffffffffffffffffull, 3ull), 2ull);
  EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
  EXPECT_EQ(__int_as_float(0x40490fdb), 3.14159274f);
  EXPECT_EQ(__float2int_rn(2.5f), 2);
  EXPECT_EQ(__float2int_rn(3.5f), 4);
  EXPECT_EQ(__float2int_rz(-2.7f), -2);
  EXPECT_EQ(__float2int_rd(-2.2f), -3);
  EXPECT_EQ(__float2int_ru(2.2f), 3);
  EXPECT_EQ(__float2int_rn(3e9f), 2147483647);
  EXPECT_EQ(__saturatef(1.5f), 1.0f);
  EXPECT_EQ(__saturatef(-0.5f), 0.0f);
  EXPECT_EQ(__saturatef(std::nanf("")), 0.0f);
  EXPECT_EQ(__fmaf_rn(0x1.001p0f, 0x1.001p0f, -1.0f), 0x1.0008p-11f);  // one rounding: 2^-11 + 2^-24
  EXPECT_EQ(__fmul_rn(0x1.001p0f, 0x1.001p0f) - 1.0f, 0x1p-11f);
  EXPECT_EQ(rsqrtf(4.0f), 0.5f);
  float s, c;
  sincospif(0.5f, &s, &c);
  EXPECT_EQ(s, 1.0f);
  EXPECT_EQ(c, 0.0f);
  sincospif(1e7f + 1.0f, &s, &c);  // an odd integer: exact signs
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(c, -1.0f);
  double sd, cd;
  sincospi(1.0 / 6.0, &sd, &cd);
  EXPECT_NEAR(sd, 0.5, 1e-16);
  EXPECT_EQ(__ldg(&sd), sd);
  EXPECT_EQ(min(3, -4), -4);
  EXPECT_EQ(max(3u, 4u), 4u);
  EXPECT_EQ(min(2.5f, 1.5f), 1.5f);
}

namespace {
__device__ void atomic_ops(int* i, unsigned* u, unsigned long long* ull, float* f, double* d, long long* ll) {
  atomicAdd(&i[0], 1);
  atomicSub(&i[1], 2);
  atomicMin(&i[2], -static_cast<int>(threadIdx.x));
  atomicMax(&i[3], static_cast<int>(threadIdx.x));
  atomicAnd(&u[0], ~(1u << (threadIdx.x % 32)));
  atomicOr(&u[1], 1u << (threadIdx.x % 32));
  atomicXor(&u[2], 1u);
  atomicInc(&u[3], 9u);
  atomicDec(&u[4], 9u);
  atomicExch(&u[5], 42u);
  atomicCAS(&u[6], 0u, threadIdx.x + 1);
  atomicAdd(ull, 1ull << 33);
  atomicMax(ll, -1000ll + threadIdx.x);
  atomicAdd(f, 0.5f);
  atomicAdd(d, 0.25);
}
__global__ void atomics_kf(int* i, unsigned* u, unsigned long long* ull, float* f, double* d, long long* ll) {
  atomic_ops(i, u, ull, f, d, ll);
}

// The same on the block's shared memory, which the emulation updates
// without locked instructions; the values start from and go back to
// global memory.
struct atomic_vals {
  double d;
  unsigned long long ull;
  long long ll;
  int i[4];
  unsigned u[7];
  float f;
};
__global__ void shared_atomics_kf(atomic_vals* g) {
  KELCU_DYNAMIC_SHARED(atomic_vals, s);
  if (threadIdx.x == 0) *s = *g;
  __syncthreads();
  atomic_ops(s->i, s->u, &s->ull, &s->f, &s->d, &s->ll);
  __syncthreads();
  if (threadIdx.x == 0) *g = *s;
}
}  // namespace

TEST(hostemu_kernels, atomics_on_shared_memory_as_on_global_memory) {
  kelcu_test::emu_restore restore;
  const int nt = 192;
  atomic_vals v{};
  v.u[0] = 0xffffffffu;
  v.ll = -5000;
  v.i[1] = -2147483600;  // goes past INT_MIN and wraps, as on a GPU
  kelcu_test::device_buffer<atomic_vals> g(std::vector<atomic_vals>{v});
  KELCU_LAUNCH(shared_atomics_kf, 1, nt, sizeof(atomic_vals))(g.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const atomic_vals r = g.read()[0];
  EXPECT_EQ(r.i[0], nt);
  EXPECT_EQ(r.i[1], 2147483648 * 2 - 2147483600 - 2 * nt);
  EXPECT_EQ(r.i[2], -(nt - 1));
  EXPECT_EQ(r.i[3], nt - 1);
  EXPECT_EQ(r.u[0], 0u);
  EXPECT_EQ(r.u[1], 0xffffffffu);
  EXPECT_EQ(r.u[2], 0u);
  EXPECT_EQ(r.u[3], nt % 10u);
  EXPECT_EQ(r.u[4], (10u - nt % 10u) % 10u);
  EXPECT_EQ(r.u[5], 42u);
  EXPECT_GE(r.u[6], 1u);  // whichever thread came first
  EXPECT_LE(r.u[6], static_cast<unsigned>(nt));
  EXPECT_EQ(r.ull, static_cast<unsigned long long>(nt) << 33);
  EXPECT_EQ(r.ll, -1000ll + nt - 1);
  EXPECT_EQ(r.f, 0.5f * nt);
  EXPECT_EQ(r.d, 0.25 * nt);
}

TEST(hostemu_kernels, atomics_from_many_blocks_on_many_host_threads) {
  kelcu_test::emu_restore restore;
  const int nb = 16, nt = 128, total = nb * nt;
  kelcu_test::device_buffer<int> i(std::vector<int>{0, 0, 0, 0});
  kelcu_test::device_buffer<unsigned> u(std::vector<unsigned>{0xffffffffu, 0, 0, 0, 0, 0, 0});
  kelcu_test::device_buffer<unsigned long long> ull(std::vector<unsigned long long>{0});
  kelcu_test::device_buffer<float> f(std::vector<float>{0});
  kelcu_test::device_buffer<double> d(std::vector<double>{0});
  kelcu_test::device_buffer<long long> ll(std::vector<long long>{-5000});
  KELCU_LAUNCH(atomics_kf, nb, nt)(i.get(), u.get(), ull.get(), f.get(), d.get(), ll.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(i.read(), (std::vector<int>{total, -2 * total, -(nt - 1), nt - 1}));
  auto uv = u.read();
  EXPECT_EQ(uv[0], 0u);
  EXPECT_EQ(uv[1], 0xffffffffu);
  EXPECT_EQ(uv[2], 0u);                         // an even number of flips
  EXPECT_EQ(uv[3], total % 10u);                // counts 0..9 and wraps
  EXPECT_EQ(uv[4], (10u - total % 10u) % 10u);  // 0 wraps to 9, then down
  EXPECT_EQ(uv[5], 42u);
  EXPECT_GE(uv[6], 1u);
  EXPECT_LE(uv[6], static_cast<unsigned>(nt));
  EXPECT_EQ(ull.read()[0], static_cast<unsigned long long>(total) << 33);
  EXPECT_EQ(ll.read()[0], -1000ll + nt - 1);
  EXPECT_EQ(f.read()[0], 0.5f * total);  // exact: every partial sum is representable
  EXPECT_EQ(d.read()[0], 0.25 * total);
}

// ------------------------------------------------------------- checking
// Faulty programs, each with the report it must produce, beside a correct
// twin that produces none.

namespace {

__global__ void sum_into_kf(const float* in, int n, float* out) {
  float acc = 0.0f;
  for (int i = 0; i < n; ++i) acc += in[i];
  *out = acc;
}

// A tree reduction; with `racy` the barrier between levels is missing.
template <bool racy>
__global__ void reduce_levels_kf(const int* in, int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = in[threadIdx.x];
  __syncthreads();
  for (unsigned h = 32; h > 0; h /= 2) {
    if (threadIdx.x < h) s[threadIdx.x] += s[threadIdx.x + h];
    if (!racy) __syncthreads();
  }
  if (threadIdx.x == 0) *out = s[0];
}

}  // namespace

TEST(hostemu_checks, kernel_pointer_arguments_outside_device_memory_are_illegal_addresses) {
  kelcu_test::emu_restore restore;
  emu::set_device_count(2);
  std::vector<float> host(8, 1.0f);
  kelcu_test::device_buffer<float> in{host}, out{std::vector<float>(1)};
  float* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 8 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  float* other = nullptr;  // a buffer of device 1
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&other, 8 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  struct {
    const char* what;
    const float* arg;
    int n;
    const char* report;  // null: a correct launch
  } cases[] = {
      {"a device buffer", in.get(), 8, nullptr},
      {"one past the end, not read", in.get() + 8, 0, nullptr},
      {"a host pointer", host.data(), 8, "is not in a live allocation of device 0"},
      {"a freed buffer", freed, 8, "is in a freed allocation of 32 bytes"},
      {"a buffer of another device", other, 8, "is in an allocation of device 1, not of device 0"},
      {"a misaligned pointer", reinterpret_cast<const float*>(reinterpret_cast<const char*>(in.get()) + 2), 1,
       "is not aligned to the 4 bytes of its type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long long launches = emu::launch_count();
    testing::internal::CaptureStderr();
    KELCU_LAUNCH(sum_into_kf, 1, 1)(c.arg, c.n, out.get());
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.report == nullptr) {
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(out.read()[0], static_cast<float>(c.n));
      EXPECT_EQ(err, "");
      continue;
    }
    const cudaError_t want =
        std::strstr(c.report, "aligned") != nullptr ? cudaErrorMisalignedAddress : cudaErrorIllegalAddress;
    EXPECT_EQ(emu::launch_count(), launches) << "the kernel does not run";
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_NE(err.find(" address in kernel sum_into_kf: argument 0"), std::string::npos) << err;
    // Sticky: every later call fails with it until the reset.
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), want);
    EXPECT_EQ(cudaGetLastError(), want);
    EXPECT_EQ(cudaGetLastError(), want) << "reading does not clear it";
    emu::reset();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  cudaSetDevice(1);
  cudaFree(other);
}

TEST(hostemu_checks, a_wrapper_given_host_memory_reports_the_fault_with_its_line) {
  kelcu_test::emu_restore restore;
  std::vector<float> host(100, 0.5f);
  kelcu_test::device_buffer<float> dev{host};
  const size_t live = emu::live_blocks();
  float got = -1.0f;
  std::string out = kelcu_test::captured([&] { got = kelcuda::dbuff_sum(dev.get(), 100); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(got, 50.0f);
  testing::internal::CaptureStderr();
  out = kelcu_test::captured([&] { got = kelcuda::dbuff_sum(host.data(), 100); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "kelcu::dbuff_sum error: " + kelcu_test::describe(cudaErrorIllegalAddress) + "\n");
  EXPECT_EQ(got, 0.0f);
  EXPECT_EQ(emu::live_blocks(), live) << "the wrapper's scratch is released after the fault";
  out = kelcu_test::captured([&] { got = kelcuda::dbuff_sum(dev.get(), 100); });
  EXPECT_EQ(out, "kelcu::dbuff_sum error: " + kelcu_test::describe(cudaErrorIllegalAddress) + "\n")
      << "the fault is sticky";
  emu::reset();
  out = kelcu_test::captured([&] { got = kelcuda::dbuff_sum(dev.get(), 100); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(got, 50.0f);
}

TEST(hostemu_checks, a_launch_configuration_error_is_not_sticky) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<float> in{std::vector<float>(4, 1.0f)}, out{std::vector<float>(1)};
  KELCU_LAUNCH(sum_into_kf, 1, 2000)(in.get(), 4, out.get());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  KELCU_LAUNCH(sum_into_kf, 1, 1)(in.get(), 4, out.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.read()[0], 4.0f);
}

TEST(hostemu_checks, copies_check_both_sides_against_their_kind) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> a{std::vector<int>{1, 2, 3, 4}}, b{std::vector<int>{5, 6, 7, 8}};
  int host[4] = {9, 9, 9, 9}, other[4] = {0, 0, 0, 0};
  struct {
    const char* what;
    void* dst;
    const void* src;
    cudaMemcpyKind kind;
    cudaError_t want;
  } cases[] = {
      {"device to device labelled host to device", a.get(), b.get(), cudaMemcpyHostToDevice,
       cudaErrorInvalidMemcpyDirection},
      {"device to host labelled host to host", host, b.get(), cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"host to device labelled device to device", a.get(), host, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"an unknown kind", a.get(), b.get(), static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
      {"host to host", other, host, cudaMemcpyHostToHost, cudaSuccess},
      {"device to device, inferred", a.get(), b.get(), cudaMemcpyDefault, cudaSuccess},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, 4 * sizeof(int), c.kind), c.want);
    EXPECT_EQ(cudaGetLastError(), c.want);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not sticky";
  }
  EXPECT_EQ(a.read(), (std::vector<int>{5, 6, 7, 8})) << "only the correct copy wrote";
  EXPECT_EQ(host[0], 9);
  EXPECT_EQ(other[3], 9);
  EXPECT_EQ(cudaMemset(host, 0, sizeof host), cudaErrorInvalidValue);
  EXPECT_EQ(host[0], 9);
  cudaGetLastError();
}

TEST(hostemu_checks, the_uninitialised_pattern_shows_memory_nobody_wrote) {
  kelcu_test::emu_restore restore;
  struct {
    bool pattern, set;
  } cases[] = {{true, false}, {true, true}, {false, true}};
  for (auto& c : cases) {
    emu::set_uninit_pattern(c.pattern);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 6 * sizeof(float)), cudaSuccess);
    if (c.set) {
      ASSERT_EQ(cudaMemset(d, 0, 6 * sizeof(float)), cudaSuccess);
    }
    kelcu_test::device_buffer<float> out{std::vector<float>(1)};
    KELCU_LAUNCH(sum_into_kf, 1, 1)(d, 6, out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    if (c.set) {
      EXPECT_EQ(out.read()[0], 0.0f);
    } else {
      EXPECT_TRUE(std::isnan(out.read()[0]));
      unsigned bits = 0;
      ASSERT_EQ(cudaMemcpy(&bits, d + 5, 4, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(bits, 0x7fa5a5a5u);
    }
    cudaFree(d);
  }
  const char* env = std::getenv("KELCUDA_HOSTEMU_UNINIT");
  emu::set_uninit_pattern(env != nullptr && env[0] == '1');
}

// A freed block waits in a first-in-first-out quarantine: a stale pointer
// to it cannot reach a new owner's data until thousands of frees later.
TEST(hostemu_checks, released_memory_is_reused_after_its_quarantine) {
  kelcu_test::emu_restore restore;
  const size_t blocks = emu::live_blocks(), bytes = emu::live_bytes();
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 3000), cudaSuccess);
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(emu::live_blocks(), blocks);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "a freed block is not live";
  cudaGetLastError();
  int frees_before_reuse = -1;
  for (int k = 0; k < 6000 && frees_before_reuse < 0; ++k) {
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&b, 3000), cudaSuccess);
    EXPECT_EQ(emu::live_bytes(), bytes + 3000);
    if (b == a) frees_before_reuse = k;
    ASSERT_EQ(cudaFree(b), cudaSuccess);
  }
  EXPECT_GE(frees_before_reuse, 4000) << "reused too early";
  EXPECT_EQ(emu::live_blocks(), blocks);
  // A large block, whose fence covers only its ends, is whole again on reuse.
  const size_t big = 3u << 20;
  std::vector<unsigned char> back(big);
  for (int round = 0; round < 2; ++round) {
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, big), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, round + 1, big), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, big, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back[big / 2], round + 1);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
}

#ifdef KELCU_HOSTEMU_TSAN
// The threads of a block are threads to the race detector: a missing
// barrier between two levels of a shared-memory reduction is a race.
TEST(hostemu_checks, tsan_reports_a_missing_barrier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int> v(64);
  for (int i = 0; i < 64; ++i) v[i] = i;
  kelcu_test::device_buffer<int> in{v}, out{std::vector<int>(1)};
  KELCU_LAUNCH(reduce_levels_kf<false>, 1, 64)(in.get(), out.get());
  EXPECT_EQ(out.read()[0], 64 * 63 / 2);
  EXPECT_EXIT(
      {
        KELCU_LAUNCH(reduce_levels_kf<true>, 1, 64)(in.get(), out.get());
        std::exit(0);
      },
      testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}
#else
TEST(hostemu_checks, the_reduction_with_every_barrier_is_right) {
  std::vector<int> v(64);
  for (int i = 0; i < 64; ++i) v[i] = i;
  kelcu_test::device_buffer<int> in{v}, out{std::vector<int>(1)};
  KELCU_LAUNCH(reduce_levels_kf<false>, 1, 64)(in.get(), out.get());
  EXPECT_EQ(out.read()[0], 64 * 63 / 2);
}
#endif

namespace {
__global__ void write_kf(float* d, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) d[i] = 2.0f;
}
#if defined(__SANITIZE_ADDRESS__)
const char* const kHostTouch = "use-after-poison";
const char* const kPastEnd = "use-after-poison";
#else
const char* const kHostTouch =
    "host code touched device memory at 0x[0-9a-f]+: offset 4 of a device allocation of 64 bytes";
#endif
}  // namespace

// Device memory is not host memory: host code that touches it stops the
// program with the address and the allocation; copies, kernels and
// as_thread reach it.
TEST(hostemu_checks, host_code_that_touches_device_memory_stops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::emu_restore restore;
  ASSERT_TRUE(emu::fence());
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 16 * sizeof(float)), cudaSuccess);
  KELCU_LAUNCH(write_kf, 2, 8)(d, 16);
  float v = 0.0f;
  emu::as_thread(dim3(1), dim3(1), uint3{0, 0, 0}, uint3{0, 0, 0}, [&] { v = d[1]; });
  EXPECT_EQ(v, 2.0f);
  ASSERT_EQ(cudaMemcpy(&v, d + 1, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(v, 2.0f);
  EXPECT_DEATH(
      {
        volatile float* h = d;
        v = h[1];
      },
      kHostTouch);
  EXPECT_DEATH(
      {
        volatile float* h = d;
        h[1] = 3.0f;
      },
      kHostTouch);
  cudaFree(d);
}

#if !defined(__SANITIZE_ADDRESS__)
// Every byte of a block is fenced, whatever its size: a small-page block
// and one on huge pages, after copies and memsets large enough to be
// shared among the pool's threads. A kernel still writes past the end.
TEST(hostemu_checks, large_blocks_are_fenced_whole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::emu_restore restore;
  for (std::size_t n : {(std::size_t(1) << 17) + 64, std::size_t(3) << 22}) {  // floats: 512 KiB + 256, 48 MiB
    SCOPED_TRACE(n);
    std::vector<float> h(n), back(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = static_cast<float>(i % 1000);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0x7f, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::count(back.begin(), back.end(), back[0]), static_cast<long>(n));
    ASSERT_EQ(cudaMemcpy(d, h.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(back == h);
    const std::size_t mid = n / 2;
    const std::string where = "offset " + std::to_string(mid * sizeof(float)) + " of a device allocation of " +
                              std::to_string(n * sizeof(float)) + " bytes";
    EXPECT_DEATH(
        {
          volatile float* p = d;
          p[mid] = 1.0f;
        },
        where);
    EXPECT_DEATH(
        {
          volatile float* p = d;
          p[-1] = 1.0f;
        },
        "4 bytes before the start of a device allocation of " + std::to_string(n * sizeof(float)) + " bytes");
    // A kernel writing one element past the end: reported, the launch fails.
    testing::internal::CaptureStderr();
    KELCU_LAUNCH(write_kf, 1, 64)(d, static_cast<int>(n) + 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_TRUE(err.find("0 bytes past the end of a device allocation of " + std::to_string(n * sizeof(float)) +
                         " bytes") != std::string::npos ||
                err.find("wrote past the end of a device allocation of " + std::to_string(n * sizeof(float)) +
                         " bytes") != std::string::npos)
        << err;
    emu::reset();
    cudaFree(d);
  }
}
#endif

// A kernel writing past its buffer: the write lands in the block's last
// page and is named when the kernel ends; the launch fails with the sticky
// error a GPU's checker reports, and the program may go on after a reset.
TEST(hostemu_checks, a_kernel_writing_past_its_buffer_is_reported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::emu_restore restore;
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
  KELCU_LAUNCH(write_kf, 1, 64)(d, 64);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(KELCU_LAUNCH(write_kf, 1, 65)(d, 65), kPastEnd);
#else
  testing::internal::CaptureStderr();
  KELCU_LAUNCH(write_kf, 1, 65)(d, 65);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kernel write_kf wrote past the end of a device allocation of 256 bytes"), std::string::npos)
      << err;
  EXPECT_NE(err.find("bytes 0 to 3 past its end changed"), std::string::npos) << err;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  emu::reset();
  KELCU_LAUNCH(write_kf, 1, 64)(d, 64);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the tail was restored";
#endif
  cudaFree(d);
}

// assert() in a kernel is a device-side assertion, whatever NDEBUG says
// elsewhere in the program.
#undef NDEBUG
#include <cassert>

namespace {
__global__ void assert_below_kf(int* out, int bound) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  assert(i < bound);
  out[i] = i;
}
// The same with a barrier first, so the block's threads are on contexts;
// thread `who` fails while the others wait at the second barrier or have
// passed it.
__global__ void assert_after_barrier_kf(int* out, int who) {
  __syncthreads();
  const int i = static_cast<int>(threadIdx.x);
  assert(i != who);
  __syncthreads();
  out[i] = i;
}
}  // namespace

// A failed device-side assertion: the report names the place, block and
// thread; the launch fails with cudaErrorAssert, and every later call too
// until the reset. Its correct twin reports nothing.
TEST(hostemu_checks, a_failed_device_assertion_is_sticky) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> out{std::vector<int>(256)};
  KELCU_LAUNCH(assert_below_kf, 2, 128)(out.get(), 256);
  KELCU_LAUNCH(assert_after_barrier_kf, 1, 64)(out.get(), -1);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  struct failing {
    const char* what;
    std::function<void()> launch;
    const char* report;
  } cases[] = {
      {"flat block",
       [&] {
         KELCU_LAUNCH(assert_below_kf, 2, 128)
         (out.get(), 200);
       },
       "block: \\[1,0,0\\], thread: \\[72,0,0\\] Assertion `i < bound` failed."},
      {"thread on the host stack",
       [&] {
         KELCU_LAUNCH(assert_after_barrier_kf, 1, 64)
         (out.get(), 0);
       },
       "block: \\[0,0,0\\], thread: \\[0,0,0\\] Assertion `i != who` failed."},
      {"thread on a pooled stack",
       [&] {
         KELCU_LAUNCH(assert_after_barrier_kf, 1, 64)
         (out.get(), 40);
       },
       "block: \\[0,0,0\\], thread: \\[40,0,0\\] Assertion `i != who` failed."},
  };
  for (const failing& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    c.launch();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, c.report)) << err;
    EXPECT_NE(err.find("test_hostemu.cu:"), std::string::npos) << err;
    EXPECT_EQ(kelcu_test::expect_sticky_then_reset(cudaErrorAssert), cudaSuccess);
    KELCU_LAUNCH(assert_after_barrier_kf, 1, 64)(out.get(), -1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "blocks with contexts run again";
  }
  // It ends the kernel: with the blocks run in order, none after the
  // failing one starts.
  emu::set_serial(true);
  kelcu_test::device_buffer<int> marks{std::vector<int>(256, -1)};
  testing::internal::CaptureStderr();
  KELCU_LAUNCH(assert_below_kf, 8, 32)(marks.get(), 70);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
  emu::reset();
  emu::set_serial(false);
  const std::vector<int> got = marks.read();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i], i < 70 ? i : -1) << i;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(assert(out.get() == nullptr), "Assertion `out.get\\(\\) == nullptr' failed") << "host code: abort";
}
