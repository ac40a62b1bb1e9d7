// The runtime calls of the host emulation that are not about memory:
// errors, devices, streams and events, properties, launches.
#include "kelcu_hostemu.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "kelcu_hostemu_internal.hpp"
#include "kelcu_hostemu_memory.hpp"
#include "kelcu_threadpool.hpp"

__thread uint3 blockIdx{0, 0, 0};
__thread uint3 threadIdx{0, 0, 0};
__thread dim3 blockDim{1, 1, 1};
__thread dim3 gridDim{1, 1, 1};

namespace kelcuda {
namespace hostemu {
namespace detail {
namespace {

// Handles and per-function settings.
struct registry {
  std::mutex mu;
  std::map<const void*, std::size_t> dyn_limit;  // cudaFuncSetAttribute
  std::set<const void*> streams, events;
};
registry& reg() {
  static registry* r = new registry;
  return *r;
}

std::atomic<int> g_device_count{1};
std::atomic<bool> g_serial{false};
std::atomic<long long> g_launches{0};
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;
// A fault inside a kernel poisons the device until it is reset, as on a GPU.
std::atomic<int> g_sticky{cudaSuccess};

// Streams and events are handles the registry knows, so a destroyed or
// made-up one is caught.
using handle_set = std::set<const void*> registry::*;
bool handle_known(handle_set set, const void* h) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return (r.*set).count(h) != 0;
}
template <typename H>
cudaError_t add_handle(handle_set set, H* h, H** out) {
  if (!h) return fail(cudaErrorMemoryAllocation);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  (r.*set).insert(h);
  *out = h;
  return cudaSuccess;
}

template <typename H>
cudaError_t drop_handle(handle_set set, H* h) {
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if ((r.*set).erase(h) == 0) return fail(cudaErrorInvalidResourceHandle);
  delete h;
  return cudaSuccess;
}

// One launch while its blocks run: the blocks' faults are gathered here.
struct launch_state {
  const kelcuda::hostemu::detail::launch_desc* desc;
  std::atomic<int> fault{cudaSuccess};
  unsigned run = 1;  // consecutive blocks a pool thread takes at once
  // A failed device-side assertion ends the whole kernel, as on a GPU: no
  // block starts after it.
  bool stopped() const { return fault.load(std::memory_order_relaxed) == cudaErrorAssert; }
};
thread_local launch_state* t_launch = nullptr;

// One pool thread's share of a launch: runs of consecutive blocks until
// none is left. A run of blocks walks its buffers in one stream, which the
// memory's prefetchers follow; single blocks taken in turn by every thread
// scatter the streams and the counter's traffic.
void take_blocks(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
  launch_state& ls = *static_cast<launch_state*>(ctx);
  launch_state* saved = t_launch;
  t_launch = &ls;
  ensure_signal_stack();
  ++t_device_code;
  const unsigned run = ls.run;
  for (unsigned long long b; !ls.stopped() && (b = next.fetch_add(run)) < n;)
    for (unsigned long long e = std::min<unsigned long long>(n, b + run); b < e && !ls.stopped(); ++b)
      ls.desc->run_block(ls.desc->ctx, static_cast<unsigned>(b));
  end_of_launch_on_this_thread();
  --t_device_code;
  t_launch = saved;
}

// Blocks and bulk copies run on the library's thread pool, on every
// hardware thread (four under TSan: every context of a block is a thread to
// the race detector, whose clocks grow with their number).
unsigned pool_size() {
  static const unsigned n = [] {
    unsigned hw = kelcuda::detail::thread_pool::hardware_threads();
#ifdef KELCU_HOSTEMU_TSAN
    if (hw > 4) hw = 4;
#endif
    return hw;
  }();
  return n;
}
kelcuda::detail::thread_pool& pool() { return kelcuda::detail::thread_pool::get(); }

}  // namespace

cudaError_t fail(cudaError_t err) {
  t_last_error = err;
  return err;
}
cudaError_t device_ready() {
  int n = g_device_count.load();
  if (n <= 0) return cudaErrorNoDevice;
  if (t_device >= n) return cudaErrorInvalidDevice;
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  return cudaSuccess;
}
void make_sticky(cudaError_t err) {
  int expected = cudaSuccess;
  g_sticky.compare_exchange_strong(expected, err);
}
int current_device() { return t_device; }
bool stream_known(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread || handle_known(&registry::streams, s);
}
bool serial_launches() { return g_serial.load(); }
unsigned pool_threads() { return pool_size(); }

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

using namespace kelcuda::hostemu::detail;

const char* cudaGetErrorName(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorMisalignedAddress: return "cudaErrorMisalignedAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorAssert: return "cudaErrorAssert";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorCooperativeLaunchTooLarge: return "cudaErrorCooperativeLaunchTooLarge";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument value";
    case cudaErrorMemoryAllocation: return "out of device memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid kernel launch configuration";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no emulated device available";
    case cudaErrorInvalidDevice: return "invalid device number";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  return t_last_error;
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t e = device_ready()) return fail(e);
  return cudaSuccess;  // launches are synchronous
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return fail(cudaErrorInvalidValue);
  if (g_device_count.load() <= 0) return fail(cudaErrorNoDevice);
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  int n = g_device_count.load();
  if (n <= 0) return fail(cudaErrorNoDevice);
  if (device < 0 || device >= n) return fail(cudaErrorInvalidDevice);
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return fail(cudaErrorInvalidValue);
  int n = g_device_count.load();
  *count = n > 0 ? n : 0;
  if (n <= 0) return fail(cudaErrorNoDevice);
  return cudaSuccess;
}

// Streams and events: work is done when issued, so a stream is a handle
// that must be valid, and an event the time it was recorded at.
struct kelcu_hostemu_stream {
  unsigned flags;
};
struct kelcu_hostemu_event {
  unsigned flags;
  bool recorded;
  std::chrono::steady_clock::time_point when;
};

namespace {
bool event_known(cudaEvent_t e) { return e != nullptr && handle_known(&registry::events, e); }
}  // namespace

cudaError_t cudaDeviceReset() {
  // As on a GPU: the sticky fault is cleared and the current device's
  // allocations go, whatever state the device was in.
  const int n = g_device_count.load();
  if (n <= 0) return fail(cudaErrorNoDevice);
  if (t_device >= n) return fail(cudaErrorInvalidDevice);
  release_device(t_device, true);
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    r.dyn_limit.clear();
  }
  g_sticky.store(cudaSuccess);
  t_last_error = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return fail(cudaErrorInvalidValue);
  int n = g_device_count.load();
  if (n <= 0) return fail(cudaErrorNoDevice);
  if (device < 0 || device >= n) return fail(cudaErrorInvalidDevice);
  *prop = cudaDeviceProp{};
  std::snprintf(prop->name, sizeof prop->name, "DUVEROVO3 host emulation");
  std::size_t total = 0, free = 0;
  cudaMemGetInfo(&free, &total);
  prop->totalGlobalMem = total;
  prop->sharedMemPerBlock = kelcuda::hostemu::detail::kDefaultDynamicShared;
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->clockRate = 1000000;
  prop->totalConstMem = 65536;
  prop->major = 8;
  prop->minor = 6;
  prop->textureAlignment = 512;
  prop->deviceOverlap = 1;
  prop->multiProcessorCount = static_cast<int>(pool_threads());
  prop->canMapHostMemory = 1;
  prop->concurrentKernels = 1;
  prop->asyncEngineCount = 1;
  prop->unifiedAddressing = 1;
  prop->memoryClockRate = 1000000;
  prop->memoryBusWidth = 64;
  prop->l2CacheSize = 4 * 1024 * 1024;
  prop->maxThreadsPerMultiProcessor = 1536;
  prop->sharedMemPerMultiprocessor = 100 * 1024;
  prop->regsPerMultiprocessor = 65536;
  prop->sharedMemPerBlockOptin = kelcuda::hostemu::detail::kMaxDynamicShared;
  prop->maxBlocksPerMultiProcessor = 16;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  cudaDeviceProp p;
  if (cudaError_t e = cudaGetDeviceProperties(&p, device)) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
    case cudaDevAttrCooperativeLaunch: *value = 1; break;
    default: return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
  if (!stream || flags > cudaStreamNonBlocking) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  return add_handle(&registry::streams, new (std::nothrow) kelcu_hostemu_stream{flags}, stream);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) { return drop_handle(&registry::streams, stream); }

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream) || !event_known(event)) return fail(cudaErrorInvalidResourceHandle);
  if (flags != 0) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
  if (!event || flags > 0x7) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  return add_handle(&registry::events, new (std::nothrow) kelcu_hostemu_event{flags, false, {}}, event);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) { return drop_handle(&registry::events, event); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!event_known(event) || !stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  event->when = std::chrono::steady_clock::now();
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!event_known(event)) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (!ms) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  if (!event_known(start) || !event_known(end)) return fail(cudaErrorInvalidResourceHandle);
  if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
  if (!start->recorded || !end->recorded) return fail(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
  return cudaSuccess;
}

namespace kelcuda {
namespace hostemu {
using namespace detail;

void set_device_count(int n) { g_device_count.store(n > 0 ? n : 0); }
int device_count() { return g_device_count.load(); }

void set_serial(bool serial) { g_serial.store(serial); }
void reset() {
  g_sticky.store(cudaSuccess);
  t_last_error = cudaSuccess;
}
cudaError_t sticky_error() { return static_cast<cudaError_t>(g_sticky.load()); }
long long launch_count() { return g_launches.load(); }

namespace detail {

void set_last_error(cudaError_t err) { t_last_error = err; }

const launch_desc* current_launch() { return t_launch != nullptr ? t_launch->desc : nullptr; }

void note_kernel_fault(cudaError_t err) {
  int expected = cudaSuccess;
  if (t_launch != nullptr) t_launch->fault.compare_exchange_strong(expected, err);
}

cudaError_t func_set_attribute(const void* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      if (value < 0 || static_cast<std::size_t>(value) > kMaxDynamicShared) return fail(cudaErrorInvalidValue);
      registry& r = reg();
      std::lock_guard<std::mutex> lk(r.mu);
      r.dyn_limit[func] = static_cast<std::size_t>(value);
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
      return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

namespace {
void report_bad_argument(const launch_desc& d) {
  cudaError_t err = cudaErrorIllegalAddress;
  if (d.bad_align != 0) {
    err = cudaErrorMisalignedAddress;
    std::fprintf(stderr,
                 "kelcuda hostemu: misaligned address in kernel %s: argument %d (%p) is not aligned to the %zu bytes "
                 "of its type\n",
                 d.name, d.bad_arg, d.bad_ptr, d.bad_align);
  } else {
    site s;
    switch (check_argument(d.bad_ptr, t_device, &s)) {
      case arg_fault::freed:
        std::fprintf(stderr,
                     "kelcuda hostemu: illegal address in kernel %s: argument %d (%p) is in a freed allocation of %zu "
                     "bytes at %p\n",
                     d.name, d.bad_arg, d.bad_ptr, s.size, reinterpret_cast<void*>(s.base));
        break;
      case arg_fault::other_device:
        std::fprintf(stderr,
                     "kelcuda hostemu: illegal address in kernel %s: argument %d (%p) is in an allocation of device "
                     "%d, not of device %d\n",
                     d.name, d.bad_arg, d.bad_ptr, s.device, t_device);
        break;
      default:
        std::fprintf(stderr,
                     "kelcuda hostemu: illegal address in kernel %s: argument %d (%p) is not in a live allocation of "
                     "device %d\n",
                     d.name, d.bad_arg, d.bad_ptr, t_device);
    }
  }
  if (reports_abort()) std::abort();
  make_sticky(err);
  fail(err);
}
}  // namespace

void run_grid(const launch_desc& d) {
  if (cudaError_t e = device_ready()) {
    fail(e);
    return;
  }
  if (!stream_known(d.stream)) {
    fail(cudaErrorInvalidResourceHandle);
    return;
  }
  // The limits of the devices the library targets.
  const dim3 grid = d.grid, block = d.block;
  unsigned long long threads = 1ull * block.x * block.y * block.z;
  unsigned long long blocks = 1ull * grid.x * grid.y * grid.z;
  if (threads == 0 || blocks == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64 ||
      grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535 || blocks > 0xffffffffull) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  std::size_t dyn_limit = kDefaultDynamicShared;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.dyn_limit.find(d.func);
    if (it != r.dyn_limit.end()) dyn_limit = it->second;
    // A translated launch of a template deduced through conversions has no
    // address: the largest limit any kernel was given applies.
    if (d.func == nullptr)
      for (const auto& kv : r.dyn_limit) dyn_limit = std::max(dyn_limit, kv.second);
  }
  if (d.shmem > dyn_limit) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  if (d.bad_arg >= 0) {
    // A GPU would fault at the first access; the kernel does not run here.
    report_bad_argument(d);
    return;
  }
  g_launches.fetch_add(1);
  launch_state ls;
  ls.desc = &d;
  unsigned nb = static_cast<unsigned>(blocks);
  install_fault_handler();
  device_code_begin(!fault_handler_active(), d.arg_ptrs, d.narg_ptrs);
  try {
    if (d.cooperative) {
      run_cooperative(nb, take_blocks, &ls);
    } else if (nb == 1 || g_serial.load()) {
      std::atomic<unsigned long long> next{0};
      take_blocks(&ls, next, nb);  // every block on this thread, in order
    } else {
      // About eight runs per thread keep the load even at the end.
      const unsigned per = nb / (8 * pool_threads());
      ls.run = per < 1 ? 1 : per > 32 ? 32 : per;
      pool().run(pool_threads(), take_blocks, &ls, nb);
    }
  } catch (...) {
    // The pool could not run the launch; it has no partial state left.
    std::fprintf(stderr, "kelcuda hostemu: kernel %s could not run on the host threads\n", d.name);
    int expected = cudaSuccess;
    ls.fault.compare_exchange_strong(expected, cudaErrorLaunchFailure);
  }
  if (!device_code_end(d.name)) {
    int expected = cudaSuccess;
    ls.fault.compare_exchange_strong(expected, cudaErrorIllegalAddress);
    if (reports_abort()) std::abort();
  }
  if (ls.fault.load() != cudaSuccess) {
    make_sticky(static_cast<cudaError_t>(ls.fault.load()));
    fail(static_cast<cudaError_t>(ls.fault.load()));
  }
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
