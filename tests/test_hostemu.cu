// The host emulation layer behaves as the runtime does for what the library
// relies on: memory checks, launch validation, devices and per-thread errors.
#include <atomic>
#include <thread>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurarray.hpp"

namespace emu = kelcuda::hostemu;

namespace {

__global__ void mark_kf(std::atomic<int>* hits, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) hits[i].fetch_add(1);
}

__global__ void count_kf(std::atomic<int>* calls) { calls->fetch_add(1); }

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
  std::atomic<int> calls{0};
  struct {
    dim3 grid, block;
  } bad[] = {{dim3(1), dim3(0)}, {dim3(0), dim3(32)}, {dim3(1), dim3(1025)}, {dim3(2), dim3(32, 32, 2)}};
  for (auto& b : bad) {
    KELCU_LAUNCH(count_kf, b.grid, b.block)(&calls);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  EXPECT_EQ(calls.load(), 0);
  KELCU_LAUNCH(count_kf, 3, 1024)(&calls);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(calls.load(), 3 * 1024);
}

TEST(hostemu, every_global_index_is_visited_once) {
  kelcu_test::emu_restore restore;
  for (bool serial : {false, true}) {
    emu::set_serial(serial);
    const int n = 1000 * 256;
    std::vector<std::atomic<int>> hits(n);
    KELCU_LAUNCH(mark_kf, 1000, 256)(hits.data(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    int wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0) << "serial=" << serial;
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
  KELCU_LAUNCH(count_kf, 1, 1)(&calls);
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
