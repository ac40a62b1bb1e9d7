// The runtime surface as a program written for a GPU uses it, with only
// the toolkit's header names: no header of the library.
#include <cuda_profiler_api.h>
#include <cuda_runtime.h>
#include <device_launch_parameters.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(__CUDA_RUNTIME_H__) || !defined(__DRIVER_TYPES_H__) || !defined(CUDART_VERSION) || \
    !defined(__CUDACC_VER_MAJOR__) || !defined(__CUDACC_VER_MINOR__)
#error "the runtime's guard and version macros are missing"
#endif
#if defined(__CUDACC__) || defined(__CUDA_ARCH__)
#error "host-compiled code must not take the device-compiler paths"
#endif
#if __CUDACC_VER_MAJOR__ * 1000 + __CUDACC_VER_MINOR__ * 10 != CUDART_VERSION
#error "__CUDACC_VER_MAJOR__/_MINOR__ do not name CUDART_VERSION"
#endif

namespace {

// Clears a fault a test provoked on purpose.
struct fault_reset {
  ~fault_reset() {
    kelcuda::hostemu::reset();
    cudaGetLastError();
  }
};

__global__ void fill_pitched_k(float* base, size_t pitch, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x >= width || y >= height) return;
  float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(base) + y * pitch);
  row[x] = static_cast<float>(1000 * y + x);
}

__global__ void add_one_k(int* p, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] += 1;
}

__global__ void store_k(int* out, int v) { out[0] = v; }

struct pair_arg {
  int a;
  double b;
};
__global__ void mixed_args_k(double* out, int i, double d, pair_arg p, const float* f) {
  out[0] = i + d + p.a * p.b + f[0];
}

__global__ void say_k(int tag) {
  const int t = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  printf("line %d of kernel %d: %s %d\n", t, tag, "every word of one call stays together", t * 7);
}

__global__ void clock_k(long long* ok) {
  const long long t0 = clock64();
  const clock_t c0 = clock();
  __syncthreads();  // the block's threads switch here
  const long long t1 = clock64();
  __syncthreads();
  const long long t2 = clock64();
  const clock_t c1 = clock();
  if (t0 <= t1 && t1 <= t2 && c0 <= c1) atomicAdd(reinterpret_cast<unsigned long long*>(ok), 1ull);
}

__constant__ int coeffs[4];
__global__ void read_coeffs_k(int* out) { out[threadIdx.x] = coeffs[threadIdx.x] * 2; }

__global__ void empty_k(int) {}

template <typename... P, typename... A>
cudaError_t launch(void (*k)(P...), dim3 grid, dim3 block, A... a) {
  void* args[] = {&a...};
  return cudaLaunchKernel(k, grid, block, args, 0, nullptr);
}

}  // namespace

TEST(hostemu_runtime, error_names_and_strings_cover_what_programs_print) {
#define NAMED(e) \
  { e, #e }
  const struct {
    cudaError_t err;
    const char* name;
  } cases[] = {NAMED(cudaSuccess),
               NAMED(cudaErrorInvalidValue),
               NAMED(cudaErrorMemoryAllocation),
               NAMED(cudaErrorInvalidPitchValue),
               NAMED(cudaErrorInvalidConfiguration),
               NAMED(cudaErrorInvalidDevicePointer),
               NAMED(cudaErrorInvalidMemcpyDirection),
               NAMED(cudaErrorInsufficientDriver),
               NAMED(cudaErrorNoDevice),
               NAMED(cudaErrorInvalidDevice),
               NAMED(cudaErrorNoKernelImageForDevice),
               NAMED(cudaErrorInvalidResourceHandle),
               NAMED(cudaErrorNotReady),
               NAMED(cudaErrorIllegalAddress),
               NAMED(cudaErrorLaunchOutOfResources),
               NAMED(cudaErrorLaunchTimeout),
               NAMED(cudaErrorAssert),
               NAMED(cudaErrorHostMemoryAlreadyRegistered),
               NAMED(cudaErrorHostMemoryNotRegistered),
               NAMED(cudaErrorMisalignedAddress),
               NAMED(cudaErrorLaunchFailure),
               NAMED(cudaErrorCooperativeLaunchTooLarge),
               NAMED(cudaErrorNotSupported),
               NAMED(cudaErrorUnknown)};
#undef NAMED
  std::set<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_STREQ(cudaGetErrorName(c.err), c.name);
    const std::string text = cudaGetErrorString(c.err);
    EXPECT_NE(text, "unrecognized error code") << c.name;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), sizeof cases / sizeof cases[0]) << "each error has a text of its own";
  // 1000: inside the enum's range, no error code.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(1000)), "unrecognized error code");
  EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(1000)), "unrecognized error code");
}

TEST(hostemu_runtime, versions_and_profiler_calls) {
  int drv = 0, rt = 0;
  ASSERT_EQ(cudaDriverGetVersion(&drv), cudaSuccess);
  ASSERT_EQ(cudaRuntimeGetVersion(&rt), cudaSuccess);
  EXPECT_EQ(rt, CUDART_VERSION);
  EXPECT_GE(drv, rt) << "a driver older than the runtime would refuse to run it";
  EXPECT_EQ(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
  EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
}

TEST(hostemu_runtime, attributes_agree_with_the_properties) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  const struct {
    cudaDeviceAttr attr;
    long long prop;
  } cases[] = {{cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
               {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
               {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
               {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock)},
               {cudaDevAttrWarpSize, p.warpSize},
               {cudaDevAttrMaxPitch, static_cast<long long>(p.memPitch)},
               {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
               {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
               {cudaDevAttrIntegrated, p.integrated},
               {cudaDevAttrCanMapHostMemory, p.canMapHostMemory},
               {cudaDevAttrConcurrentKernels, p.concurrentKernels},
               {cudaDevAttrEccEnabled, p.ECCEnabled},
               {cudaDevAttrL2CacheSize, p.l2CacheSize},
               {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
               {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
               {cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
               {cudaDevAttrComputeCapabilityMajor, p.major},
               {cudaDevAttrComputeCapabilityMinor, p.minor},
               {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<long long>(p.sharedMemPerMultiprocessor)},
               {cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
               {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(p.sharedMemPerBlockOptin)},
               {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
               {cudaDevAttrTexturePitchAlignment, static_cast<long long>(p.texturePitchAlignment)},
               {cudaDevAttrGlobalL1CacheSupported, p.globalL1CacheSupported}};
  for (const auto& c : cases) {
    int v = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&v, c.attr, 0), cudaSuccess) << c.attr;
    EXPECT_EQ(v, c.prop) << "attribute " << c.attr;
  }
  // The ones newer properties no longer carry.
  int clock = 0, mode = -1, mem_clock = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&mem_clock, cudaDevAttrMemoryClockRate, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, 0), cudaSuccess);
  EXPECT_GT(clock, 0);
  EXPECT_GT(mem_clock, 0);
  EXPECT_EQ(mode, cudaComputeModeDefault);
  int v = 0;
  // 100: inside the enum's range, no attribute of the emulation.
  EXPECT_EQ(cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(100), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  cudaGetLastError();
}

TEST(hostemu_runtime, device_flags) {
  const struct {
    unsigned flags;
    cudaError_t want;
  } cases[] = {
      {cudaDeviceScheduleBlockingSync | cudaDeviceMapHost, cudaSuccess},
      {cudaDeviceScheduleSpin, cudaSuccess},
      {cudaDeviceScheduleYield | cudaDeviceLmemResizeToMax, cudaSuccess},
      {cudaDeviceScheduleSpin | cudaDeviceScheduleYield, cudaErrorInvalidValue},  // two schedules
      {0x100, cudaErrorInvalidValue},
      {cudaDeviceScheduleAuto, cudaSuccess},
  };
  for (const auto& c : cases) {
    unsigned before = 0, after = 0;
    ASSERT_EQ(cudaGetDeviceFlags(&before), cudaSuccess);
    EXPECT_EQ(cudaSetDeviceFlags(c.flags), c.want) << c.flags;
    ASSERT_EQ(cudaGetDeviceFlags(&after), cudaSuccess);
    // Mapped pinned memory is always on.
    EXPECT_EQ(after, c.want == cudaSuccess ? (c.flags | cudaDeviceMapHost) : before) << c.flags;
  }
  cudaGetLastError();
}

TEST(hostemu_runtime, cache_preferences_and_stream_priorities) {
  // Every value of the enum is a valid preference (others cannot be
  // formed without undefined behaviour); the device keeps the last.
  for (cudaFuncCache config :
       {cudaFuncCachePreferShared, cudaFuncCachePreferL1, cudaFuncCachePreferEqual, cudaFuncCachePreferNone}) {
    EXPECT_EQ(cudaFuncSetCacheConfig(empty_k, config), cudaSuccess) << config;
    cudaFuncCache after;
    EXPECT_EQ(cudaDeviceSetCacheConfig(config), cudaSuccess) << config;
    ASSERT_EQ(cudaDeviceGetCacheConfig(&after), cudaSuccess);
    EXPECT_EQ(after, config);
  }
  EXPECT_EQ(cudaFuncSetCacheConfig(static_cast<void (*)(int)>(nullptr), cudaFuncCachePreferL1),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaDeviceGetCacheConfig(nullptr), cudaErrorInvalidValue);
  int least = -7, greatest = -7;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, 0);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, -5), cudaSuccess);
  int prio = -7;
  unsigned flags = 99;
  ASSERT_EQ(cudaStreamGetPriority(s, &prio), cudaSuccess);
  ASSERT_EQ(cudaStreamGetFlags(s, &flags), cudaSuccess);
  EXPECT_EQ(prio, 0) << "clamped to the only priority";
  EXPECT_EQ(flags, static_cast<unsigned>(cudaStreamNonBlocking));
  ASSERT_EQ(cudaStreamGetFlags(nullptr, &flags), cudaSuccess);
  EXPECT_EQ(flags, static_cast<unsigned>(cudaStreamDefault));
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamGetFlags(s, &flags), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamGetPriority(s, &prio), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

TEST(hostemu_runtime, callbacks_run_in_stream_order) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* seen = nullptr;  // pinned: kernels write it, callbacks read it
  ASSERT_EQ(cudaMallocHost(&seen, sizeof(int)), cudaSuccess);
  *seen = 0;
  struct log_t {
    const int* seen;
    std::vector<std::string> lines;
  } log{seen, {}};
  auto callback = [](cudaStream_t, cudaError_t status, void* user) {
    auto* l = static_cast<log_t*>(user);
    l->lines.push_back("callback " + std::to_string(*l->seen) + " " + cudaGetErrorName(status));
  };
  auto host_fn = [](void* user) {
    auto* l = static_cast<log_t*>(user);
    l->lines.push_back("host " + std::to_string(*l->seen));
  };
  void* a1[] = {&seen, nullptr};
  int v1 = 1, v2 = 2;
  a1[1] = &v1;
  ASSERT_EQ(cudaLaunchKernel(store_k, dim3(1), dim3(1), a1, 0, s), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, callback, &log, 0), cudaSuccess);
  a1[1] = &v2;
  ASSERT_EQ(cudaLaunchKernel(store_k, dim3(1), dim3(1), a1, 0, s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, host_fn, &log), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"callback 1 cudaSuccess", "host 2"}));

  // Bad flags, a null function or a destroyed stream: nothing runs.
  EXPECT_EQ(cudaStreamAddCallback(s, callback, &log, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaLaunchHostFunc(s, nullptr, &log), cudaErrorInvalidValue);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamAddCallback(s, callback, &log, 0), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaLaunchHostFunc(s, host_fn, &log), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(log.lines.size(), 2u);
  // The default stream takes them too.
  EXPECT_EQ(cudaLaunchHostFunc(nullptr, host_fn, &log), cudaSuccess);
  EXPECT_EQ(log.lines.back(), "host 2");
  EXPECT_EQ(cudaFreeHost(seen), cudaSuccess);
  cudaGetLastError();

  // After a kernel fault neither runs: the device takes no more work.
  fault_reset reset;
  int not_device = 0;
  testing::internal::CaptureStderr();
  launch(add_one_k, dim3(1), dim3(1), &not_device, 1);
  testing::internal::GetCapturedStderr();
  log.lines.clear();
  EXPECT_EQ(cudaStreamAddCallback(nullptr, callback, &log, 0), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaLaunchHostFunc(nullptr, host_fn, &log), cudaErrorIllegalAddress);
  EXPECT_TRUE(log.lines.empty());
}

TEST(hostemu_runtime, pitched_buffer_through_a_kernel) {
  const int width = 100, height = 7;
  float* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, width * sizeof(float), height), cudaSuccess);
  EXPECT_GE(pitch, width * sizeof(float));
  EXPECT_EQ(pitch % 512, 0u) << "rows start aligned";
  ASSERT_EQ(cudaMemset2D(d, pitch, 0xff, pitch, height), cudaSuccess);
  ASSERT_EQ(launch(fill_pitched_k, dim3(1, height), dim3(128), d, pitch, width, height), cudaSuccess);

  // Back into a host array with a pitch of its own, one float of padding
  // per row that the copy must leave alone.
  const int hp = width + 1;
  std::vector<float> host(hp * height, -1.0f);
  ASSERT_EQ(
      cudaMemcpy2D(host.data(), hp * sizeof(float), d, pitch, width * sizeof(float), height, cudaMemcpyDeviceToHost),
      cudaSuccess);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) ASSERT_EQ(host[y * hp + x], 1000.0f * y + x) << x << "," << y;
    EXPECT_EQ(host[y * hp + width], -1.0f);
  }
  // The same rows back to the device, shifted by one column, and out again.
  ASSERT_EQ(cudaMemcpy2DAsync(d, pitch, host.data() + 1, hp * sizeof(float), (width - 1) * sizeof(float), height,
                              cudaMemcpyHostToDevice, nullptr),
            cudaSuccess);
  std::vector<float> back(width * height);
  ASSERT_EQ(
      cudaMemcpy2D(back.data(), width * sizeof(float), d, pitch, width * sizeof(float), height, cudaMemcpyDefault),
      cudaSuccess);
  EXPECT_EQ(back[3 * width + 0], 3001.0f);
  EXPECT_EQ(back[3 * width + width - 1], 3099.0f) << "the last column was not overwritten";
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

TEST(hostemu_runtime, pitched_copies_check_both_sides) {
  const size_t w = 64, h = 4;
  char* d = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, w, h), cudaSuccess);
  std::vector<char> host(w * h, 'x');
  const struct {
    const char* what;
    size_t dpitch, spitch, width, height;
    cudaMemcpyKind kind;
    cudaError_t want;
  } cases[] = {
      {"fits", pitch, w, w, h, cudaMemcpyHostToDevice, cudaSuccess},
      {"width above the device pitch", pitch, pitch + 1, pitch + 1, 1, cudaMemcpyHostToDevice,
       cudaErrorInvalidPitchValue},
      {"width above the host pitch", pitch, w - 1, w, 1, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
      {"full pitch rows fit", pitch, pitch, pitch, 1, cudaMemcpyHostToDevice, cudaSuccess},
      {"one row too many", pitch, w, w, h + 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"last row fits", pitch, 1, 1, h, cudaMemcpyHostToDevice, cudaSuccess},
      {"a pitch wider than allocated", pitch + 512, w, w, h, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"host memory said to be device", pitch, w, w, h, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"device memory said to be host", pitch, w, w, h, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"nothing to copy", pitch, w, 0, h, cudaMemcpyHostToDevice, cudaSuccess},
  };
  for (const auto& c : cases) {
    std::vector<char> src(std::max<size_t>(c.spitch * c.height, 1), 'y');
    EXPECT_EQ(cudaMemcpy2D(d, c.dpitch, src.data(), c.spitch, c.width, c.height, c.kind), c.want) << c.what;
    cudaGetLastError();
  }
  // The other direction: a host destination is written only where it fits.
  std::vector<char> dst(w * h, 'z');
  EXPECT_EQ(cudaMemcpy2D(dst.data(), w, d, pitch, w, h + 1, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 'z'), static_cast<long>(w * h));
  EXPECT_EQ(cudaMemcpy2D(dst.data(), w, d, pitch, w, h, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemset2D(d, pitch, 0, pitch + 1, 1), cudaErrorInvalidPitchValue);
  EXPECT_EQ(cudaMemset2D(d, pitch, 0, w, h + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset2D(d, pitch, 0, w, h), cudaSuccess);
  EXPECT_EQ(
      cudaMemcpy2DAsync(d, pitch, host.data(), w, w, h, cudaMemcpyHostToDevice, reinterpret_cast<cudaStream_t>(0x1234)),
      cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

TEST(hostemu_runtime, occupancy_follows_the_multiprocessor_limits) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // Resident blocks: the least of the block, thread and shared memory
  // limits of one multiprocessor, threads counted in whole warps.
  auto expected = [&](int block, size_t shmem) {
    if (block > p.maxThreadsPerBlock) return 0;
    const int warps = (block + p.warpSize - 1) / p.warpSize;
    long long n = std::min(p.maxBlocksPerMultiProcessor, p.maxThreadsPerMultiProcessor / (warps * p.warpSize));
    if (shmem > 0) n = std::min<long long>(n, p.sharedMemPerMultiprocessor / shmem);
    return static_cast<int>(n);
  };
  const struct {
    int block;
    size_t shmem;
  } cases[] = {{32, 0}, {33, 0}, {256, 0}, {1000, 0}, {1024, 0}, {128, 40 * 1024}, {64, 1024}, {1025, 0}};
  for (const auto& c : cases) {
    int n = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, add_one_k, c.block, c.shmem), cudaSuccess);
    EXPECT_EQ(n, expected(c.block, c.shmem)) << c.block << " threads, " << c.shmem << " bytes";
  }
  int n = 0;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, add_one_k, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, add_one_k, 64, 0, 0x10), cudaErrorInvalidValue);

  // The suggested block size keeps the most threads resident; the search
  // over every warp multiple is the reference.
  for (int limit : {0, 200, 1024, 32}) {
    int best = 0, best_threads = 0;
    const int top = limit > 0 ? limit : p.maxThreadsPerBlock;
    for (int b = p.warpSize; b <= top; b += p.warpSize)
      if (expected(b, 0) * b >= best_threads) {
        best_threads = expected(b, 0) * b;
        best = b;
      }
    int grid = 0, block = 0;
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, add_one_k, 0, limit), cudaSuccess);
    EXPECT_EQ(block * expected(block, 0), best_threads) << "limit " << limit;
    EXPECT_LE(block, top);
    EXPECT_EQ(block % p.warpSize, 0);
    EXPECT_EQ(grid, expected(block, 0) * p.multiProcessorCount);
    EXPECT_EQ(block, best) << "the largest of the best";
  }
  // Shared memory growing with the block size lowers the choice.
  int grid = 0, block = 0;
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSizeVariableSMem(&grid, &block, add_one_k,
                                                           [](int b) { return static_cast<size_t>(b) * 64; }),
            cudaSuccess);
  EXPECT_GT(block, 0);
  EXPECT_LE(static_cast<size_t>(block) * 64, p.sharedMemPerBlock);
  EXPECT_GE(grid, p.multiProcessorCount);
  cudaGetLastError();
}

TEST(hostemu_runtime, registered_host_memory_is_seen_by_kernels) {
  fault_reset reset;
  std::vector<int> host(1000);
  for (int i = 0; i < 1000; ++i) host[i] = i;
  ASSERT_EQ(cudaHostRegister(host.data(), host.size() * sizeof(int), cudaHostRegisterMapped), cudaSuccess);
  int* dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, host.data(), 0), cudaSuccess);
  ASSERT_EQ(launch(add_one_k, dim3(4), dim3(256), dev, 1000), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(host[i], i + 1);
  // Copies take it as host memory.
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, host.data() + 9, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);

  const struct {
    const char* what;
    void* ptr;
    size_t bytes;
    cudaError_t want;
  } again[] = {{"the same range", host.data(), 4, cudaErrorHostMemoryAlreadyRegistered},
               {"overlapping its end", host.data() + 999, 8, cudaErrorHostMemoryAlreadyRegistered},
               {"no bytes", host.data(), 0, cudaErrorInvalidValue}};
  for (const auto& c : again) EXPECT_EQ(cudaHostRegister(c.ptr, c.bytes, 0), c.want) << c.what;
  void* p = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&p, host.data() + 500, 0), cudaSuccess);
  EXPECT_EQ(p, host.data() + 500);
  EXPECT_EQ(cudaHostGetDevicePointer(&p, host.data(), 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host.data() + 1), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaFreeHost(host.data()), cudaErrorInvalidValue) << "registered is not allocated";
  ASSERT_EQ(cudaHostUnregister(host.data()), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(host.data()), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostGetDevicePointer(&p, host.data(), 0), cudaErrorInvalidValue);
  cudaGetLastError();

  // Once unregistered, a kernel given the pointer faults, and the memory
  // is left as it was.
  testing::internal::CaptureStderr();
  launch(add_one_k, dim3(4), dim3(256), host.data(), 1000);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(report.find("argument 0"), std::string::npos) << report;
  EXPECT_EQ(host[0], 1);
}

TEST(hostemu_runtime, pointer_attributes_tell_the_kinds_of_memory) {
  int* dev = nullptr;
  int* pinned = nullptr;
  std::vector<int> registered(64), plain(64);
  ASSERT_EQ(cudaMalloc(&dev, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(registered.data(), 64 * sizeof(int), 0), cudaSuccess);
  const struct {
    const char* what;
    const void* ptr;
    cudaMemoryType type;
    bool dev_ptr;
  } cases[] = {{"device", dev + 10, cudaMemoryTypeDevice, true},
               {"pinned", pinned + 63, cudaMemoryTypeHost, true},
               {"registered", registered.data() + 1, cudaMemoryTypeHost, true},
               {"plain host", plain.data(), cudaMemoryTypeUnregistered, false},
               {"one past the device block", dev + 64, cudaMemoryTypeUnregistered, false}};
  for (const auto& c : cases) {
    cudaPointerAttributes a;
    ASSERT_EQ(cudaPointerGetAttributes(&a, c.ptr), cudaSuccess) << c.what;
    EXPECT_EQ(a.type, c.type) << c.what;
    EXPECT_EQ(a.devicePointer, c.dev_ptr ? c.ptr : nullptr) << c.what;
    if (c.dev_ptr) {
      EXPECT_EQ(a.device, 0) << c.what;
    }
  }
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, dev), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaHostUnregister(registered.data()), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
  ASSERT_EQ(cudaFree(dev), cudaSuccess);
}

TEST(hostemu_runtime, launch_kernel_copies_arguments_as_the_parameter_types) {
  double* out = nullptr;
  float* f = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&f, sizeof(float)), cudaSuccess);
  const float fv = 0.25f;
  ASSERT_EQ(cudaMemcpy(f, &fv, sizeof fv, cudaMemcpyHostToDevice), cudaSuccess);
  int i = 3;
  double d = 0.5;
  pair_arg pa{4, 1.5};
  const float* cf = f;
  void* args[] = {&out, &i, &d, &pa, &cf};
  ASSERT_EQ(cudaLaunchKernel(mixed_args_k, dim3(1), dim3(1), args), cudaSuccess);
  double r = 0;
  ASSERT_EQ(cudaMemcpy(&r, out, sizeof r, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(r, 3 + 0.5 + 4 * 1.5 + 0.25);

  // A rejected launch returns its error; one pending from before stays.
  EXPECT_EQ(cudaLaunchKernel(mixed_args_k, dim3(1), dim3(0), args), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaMalloc(&out, ~size_t(0)), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaLaunchKernel(mixed_args_k, dim3(1), dim3(1), args), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaLaunchKernel(mixed_args_k, dim3(1), dim3(1), nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFree(out), cudaSuccess);
  ASSERT_EQ(cudaFree(f), cudaSuccess);
}

TEST(hostemu_runtime, function_attributes) {
  cudaFuncAttributes a;
  ASSERT_EQ(cudaFuncGetAttributes(&a, empty_k), cudaSuccess);
  EXPECT_EQ(a.maxThreadsPerBlock, 1024);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024);
  ASSERT_EQ(cudaFuncSetAttribute(empty_k, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&a, empty_k), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 64 * 1024);
  EXPECT_EQ(cudaFuncGetAttributes(nullptr, empty_k), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFuncSetAttribute(empty_k, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);
}

TEST(hostemu_runtime, symbol_copies_on_a_stream) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const int c[4] = {1, -2, 30, 400};
  ASSERT_EQ(cudaMemcpyToSymbolAsync(coeffs, c, sizeof c, 0, cudaMemcpyHostToDevice, s), cudaSuccess);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof c), cudaSuccess);
  void* args[] = {&out};
  ASSERT_EQ(cudaLaunchKernel(read_coeffs_k, dim3(1), dim3(4), args, 0, s), cudaSuccess);
  int back[4] = {}, sym[4] = {};
  ASSERT_EQ(cudaMemcpyAsync(back, out, sizeof back, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(sym, coeffs, sizeof sym, 0, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{2, -4, 60, 800}));
  EXPECT_EQ(std::vector<int>(sym, sym + 4), (std::vector<int>{1, -2, 30, 400}));
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbolAsync(coeffs, c, sizeof c, 0, cudaMemcpyHostToDevice, s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyFromSymbolAsync(sym, coeffs, sizeof sym, 0, cudaMemcpyDeviceToHost, s),
            cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaFree(out), cudaSuccess);
  cudaGetLastError();
}

TEST(hostemu_runtime, device_printf_lines_stay_whole) {
  const int blocks = 64, threads = 64, tag = 5;
  fflush(stdout);
  testing::internal::CaptureStdout();
  void* args[] = {const_cast<int*>(&tag)};
  const cudaError_t launched = cudaLaunchKernel(say_k, dim3(blocks), dim3(threads), args);
  cudaDeviceSynchronize();
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(launched, cudaSuccess);
  std::istringstream in(out);
  std::set<int> seen;
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    int t = -1, k = -1, t7 = -1;
    char words[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "line %d of kernel %d: %63[a-z ]%d", &t, &k, words, &t7), 4) << line;
    EXPECT_EQ(k, tag);
    EXPECT_STREQ(words, "every word of one call stays together ");
    EXPECT_EQ(t7, 7 * t) << line;
    seen.insert(t);
  }
  EXPECT_EQ(n, blocks * threads);
  EXPECT_EQ(seen.size(), static_cast<size_t>(blocks * threads));
}

TEST(hostemu_runtime, integer_intrinsics) {
  const struct {
    const char* what;
    unsigned long long got, want;
  } cases[] = {
      {"umin", umin(3u, 0xffffffffu), 3u},
      {"umax", umax(3u, 0xffffffffu), 0xffffffffu},
      {"llmin", static_cast<unsigned long long>(llmin(-5, 2)), static_cast<unsigned long long>(-5ll)},
      {"ullmax", ullmax(1ull << 63, 7), 1ull << 63},
      {"__byte_perm low halves", __byte_perm(0x33221100u, 0x77665544u, 0x5410), 0x55441100u},
      {"__byte_perm reversed", __byte_perm(0x33221100u, 0x77665544u, 0x0123), 0x00112233u},
      {"__funnelshift_l", __funnelshift_l(0x80000001u, 0x1u, 4), 0x18u},
      {"__funnelshift_l mod 32", __funnelshift_l(0x80000001u, 0x1u, 36), 0x18u},
      {"__funnelshift_lc clamps", __funnelshift_lc(0x80000001u, 0x1u, 40), 0x80000001u},
      {"__funnelshift_r", __funnelshift_r(0x80000001u, 0x1u, 4), 0x18000000u},
      {"__funnelshift_rc clamps", __funnelshift_rc(0x80000001u, 0x1u, 40), 0x1u},
      {"__hadd no overflow", static_cast<unsigned>(__hadd(2147483647, 2147483647)), 2147483647u},
      {"__hadd rounds down", static_cast<unsigned>(__hadd(-3, 0)), static_cast<unsigned>(-2)},
      {"__rhadd rounds up", static_cast<unsigned>(__rhadd(-3, 0)), static_cast<unsigned>(-1)},
      {"__uhadd", __uhadd(0xffffffffu, 0xfffffffdu), 0xfffffffeu},
      {"__urhadd", __urhadd(0xffffffffu, 0xfffffffeu), 0xffffffffu},
      {"__sad", __sad(-5, 3, 10u), 18u},
      {"__usad", __usad(3u, 10u, 1u), 8u},
      {"__float2uint_rz", __float2uint_rz(3.99f), 3u},
      {"__float2uint_rz negative", __float2uint_rz(-1.5f), 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(hostemu_runtime, clock64_runs_forward_in_every_thread) {
  long long* ok = nullptr;
  ASSERT_EQ(cudaMalloc(&ok, sizeof(long long)), cudaSuccess);
  ASSERT_EQ(cudaMemset(ok, 0, sizeof(long long)), cudaSuccess);
  void* args[] = {&ok};
  ASSERT_EQ(cudaLaunchKernel(clock_k, dim3(8), dim3(96), args), cudaSuccess);
  long long n = 0;
  ASSERT_EQ(cudaMemcpy(&n, ok, sizeof n, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(n, 8 * 96);
  ASSERT_EQ(cudaFree(ok), cudaSuccess);
}
