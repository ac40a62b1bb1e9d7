// The runtime calls of kelcu_hostemu_api.hpp that are not about memory:
// occupancy, callbacks, device flags, versions.
#include <algorithm>
#include <atomic>

#include "kelcu_hostemu.hpp"
#include "kelcu_hostemu_internal.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {
namespace {
// The emulated multiprocessor, as cudaGetDeviceProperties describes it.
constexpr int kThreadsPerSM = 1536;
// Both limits meet at 96 threads: 1536 / 96 = 16. Smaller blocks are held to 16 by this limit,
// larger ones by the thread count.
constexpr int kBlocksPerSM = 16;
constexpr std::size_t kSharedPerSM = 100 * 1024;

// Settings kept per device, for the first kSettingDevices devices.
constexpr int kSettingDevices = 64;
// Static storage starts at zero, so a device nobody configured reads back as
// cudaDeviceScheduleAuto and cudaFuncCachePreferNone.
std::atomic<unsigned> g_device_flags[kSettingDevices];
std::atomic<int> g_cache_config[kSettingDevices];
// The current device's index into those settings, or -1 past them.
int setting_slot() {
  // Callers turn -1 into cudaErrorInvalidDevice before they index the arrays.
  const int dev = current_device();
  return dev >= 0 && dev < kSettingDevices ? dev : -1;
}

bool cache_config_known(cudaFuncCache c) {
  return c == cudaFuncCachePreferNone || c == cudaFuncCachePreferShared || c == cudaFuncCachePreferL1 ||
         c == cudaFuncCachePreferEqual;
}
}  // namespace

// Checks only: the preference for a single function is not stored, unlike the device-wide one.
cudaError_t func_cache_config(const void* func, cudaFuncCache config) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (!cache_config_known(config)) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

// Returns 0 for a request that cannot run, which callers take as "does not fit" rather than as an
// error.
int occupancy_blocks(int block, std::size_t shmem) {
  if (block <= 0 || block > 1024 || shmem > kMaxDynamicShared) return 0;
  // Threads are taken in whole warps. With warps of 32, a block of 100 counts as 4 warps or 128
  // threads, so 1536 / 128 = 12 blocks fit.
  const int warps = (block + warpSize - 1) / warpSize;
  int n = std::min(kBlocksPerSM, kThreadsPerSM / (warps * warpSize));
  // Zero bytes sets no limit and must not reach the division. For the 12 blocks above, 10240 bytes
  // each lowers the result to 102400 / 10240 = 10.
  if (shmem > 0) n = std::min<long long>(n, static_cast<long long>(kSharedPerSM / shmem));
  return n;
}

// shmem_of is called during the search only, once per candidate size, so ctx may point to a
// caller's local. A limit of zero or less means 1024. If no size fits, the result stays {0, 0}.
block_size_choice best_block_size(std::size_t (*shmem_of)(const void* ctx, int block), const void* ctx, int limit) {
  const int top = limit > 0 && limit < 1024 ? limit : 1024;
  block_size_choice best{0, 0};
  int best_threads = 0;
  // Largest first, so among equals the largest block wins, as the runtime
  // prefers.
  for (int b = (top + warpSize - 1) / warpSize * warpSize; b > 0; b -= warpSize) {
    // The first candidate is rounded up to a whole warp and cut back here. With limit 100 it is
    // 128, tried as 100 (12 * 100 = 1200 threads); 96 then wins with 16 * 96 = 1536.
    const int size = std::min(b, top);
    const int n = occupancy_blocks(size, shmem_of(ctx, size));
    // Strictly greater keeps the earlier, larger size: without shared memory or a limit, 768 (2 *
    // 768 = 1536) is kept over 512 (3 * 512 = 1536).
    if (n * size > best_threads) {
      best_threads = n * size;
      // Per-multiprocessor blocks times pool threads is also the bound in cooperative_check, so a
      // grid of this size passes there with the same shared memory.
      best = block_size_choice{n * static_cast<int>(pool_threads()), size};
    }
  }
  return best;
}

// A block above 1024 threads succeeds with a count of 0. The flags are validated but do not change
// the count, and *blocks is written only once every check has passed.
cudaError_t occupancy_checked(int* blocks, const void* func, int block, std::size_t shmem, unsigned flags) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (blocks == nullptr || block <= 0 || flags > cudaOccupancyDisableCachingOverride)
    return fail(cudaErrorInvalidValue);
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *blocks = occupancy_blocks(block, shmem);
  return cudaSuccess;
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

using namespace kelcuda::hostemu::detail;

// The callback runs on the calling thread before this returns, so userData need not outlive the
// call.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData, unsigned flags) {
  if (!callback || flags != 0) return fail(cudaErrorInvalidValue);
  // After a kernel fault the device takes no more work, as every call says.
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  callback(stream, cudaSuccess, userData);  // the work before it succeeded
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (!fn) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  fn(userData);
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
  if (cudaError_t e = device_ready()) return fail(e);
  // One scheduling choice at most, and only the flags the runtime knows.
  const unsigned sched = flags & cudaDeviceScheduleMask;
  // Combined choices match none of the four values: spin | yield is 1 | 2 = 3, which is refused.
  if ((flags & ~static_cast<unsigned>(cudaDeviceMask)) != 0 ||
      (sched != cudaDeviceScheduleAuto && sched != cudaDeviceScheduleSpin && sched != cudaDeviceScheduleYield &&
       sched != cudaDeviceScheduleBlockingSync))
    return fail(cudaErrorInvalidValue);
  const int dev = setting_slot();
  if (dev < 0) return fail(cudaErrorInvalidDevice);
  // Replaces the whole word, so flags from an earlier call do not accumulate.
  g_device_flags[dev].store(flags);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned* flags) {
  if (!flags) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  const int dev = setting_slot();
  if (dev < 0) return fail(cudaErrorInvalidDevice);
  // Mapped pinned memory is always on, as on current runtimes.
  *flags = g_device_flags[dev].load() | cudaDeviceMapHost;
  return cudaSuccess;
}

// Needs no ready device, so it still answers after a kernel fault. Driver and runtime report the
// same version, so a program comparing them finds no mismatch.
cudaError_t cudaDriverGetVersion(int* version) {
  if (!version) return fail(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (!version) return fail(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!cache_config_known(config)) return fail(cudaErrorInvalidValue);
  const int dev = setting_slot();
  if (dev < 0) return fail(cudaErrorInvalidDevice);
  // Only values that passed cache_config_known are stored, which keeps the cast back to the enum
  // in the getter valid.
  g_cache_config[dev].store(config);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* config) {
  if (!config) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  const int dev = setting_slot();
  if (dev < 0) return fail(cudaErrorInvalidDevice);
  *config = static_cast<cudaFuncCache>(g_cache_config[dev].load());
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  if (cudaError_t e = device_ready()) return fail(e);
  // Either pointer may be null, and that bound is then skipped.
  if (leastPriority) *leastPriority = 0;
  if (greatestPriority) *greatestPriority = 0;
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned flags, int) {
  return cudaStreamCreateWithFlags(stream, flags);  // any priority is clamped to the only one
}

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  if (!priority) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  // The answer does not depend on the stream, but an unknown handle must still be reported.
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  *priority = 0;
  return cudaSuccess;
}
