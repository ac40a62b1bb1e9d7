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

// Emulates the runtime's control side on host threads. A launch is checked, its blocks are handed
// out to the pool through a shared counter, and it returns only when they are done, so
// synchronising calls just validate their handles. Errors live at three levels: a launch gathers
// the first fault of its blocks, that fault then poisons the device for every thread, and each
// host thread keeps its own last error. Stream and event handles and the per-kernel shared memory
// limits sit in one registry behind a mutex. Most entry points check the device state first and
// record a failure before returning it.
__thread uint3 kelcuda::hostemu::detail::t_block_idx{0, 0, 0};
__thread uint3 kelcuda::hostemu::detail::t_thread_idx{0, 0, 0};
// The extents start at 1, so a thread that has not had them set reads a single block of a single
// thread, which agrees with the zero indices.
__thread dim3 kelcuda::hostemu::detail::t_block_dim{1, 1, 1};
__thread dim3 kelcuda::hostemu::detail::t_grid_dim{1, 1, 1};

namespace kelcuda {
namespace hostemu {
namespace detail {
namespace {

// Handles and per-function settings.
struct registry {
  // Guards the map and both sets; hold it for every access to them.
  std::mutex mu;
  // Keyed by the kernel's address, with no device in the key. A kernel without an entry has the
  // limit kDefaultDynamicShared.
  std::map<const void*, std::size_t> dyn_limit;  // cudaFuncSetAttribute
  // Kept apart by kind, so an event's address given as a stream is not found.
  std::set<const void*> streams, events;
};
// Allocated once and never deleted, so the registry can still be used from destructors of static
// objects at program exit.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

std::atomic<int> g_device_count{1};
std::atomic<bool> g_serial{false};
std::atomic<long long> g_launches{0};
// One per host thread: an error raised on a pool thread would not be seen by the thread that
// launched, which is why block faults travel through launch_state.
thread_local cudaError_t t_last_error = cudaSuccess;
// Each host thread chooses its own device and starts on device 0.
thread_local int t_device = 0;
// A fault inside a kernel poisons the device until it is reset, as on a GPU.
std::atomic<int> g_sticky{cudaSuccess};

// Streams and events are handles the registry knows, so a destroyed or
// made-up one is caught.
using handle_set = std::set<const void*> registry::*;
// The member pointer selects which set to search, so streams and events share the code. The handle
// is only compared, never dereferenced, so a stale pointer can be asked about.
bool handle_known(handle_set set, const void* h) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return (r.*set).count(h) != 0;
}
// Takes the result of a nothrow new: null becomes an allocation error and *out is left as it was.
// Once registered, the object belongs to the registry until drop_handle deletes it.
template <typename H>
cudaError_t add_handle(handle_set set, H* h, H** out) {
  if (!h) return fail(cudaErrorMemoryAllocation);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  (r.*set).insert(h);
  *out = h;
  return cudaSuccess;
}

// Erasing comes before deleting, so a second destroy finds nothing and gets an error instead of a
// double delete. Null and the built-in streams are never registered and are refused too. On a
// poisoned device the handle stays alive. As a template it is instantiated below, where the handle
// structs are complete, which delete needs.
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
  // Borrowed from the caller of run_grid, which stays in that call until the launch is over.
  const kelcuda::hostemu::detail::launch_desc* desc;
  // Holds the first fault only: writers exchange it from cudaSuccess, and later ones fail to.
  std::atomic<int> fault{cudaSuccess};
  unsigned run = 1;  // consecutive blocks a pool thread takes at once
  // A failed device-side assertion ends the whole kernel, as on a GPU: no
  // block starts after it.
  bool stopped() const { return fault.load(std::memory_order_relaxed) == cudaErrorAssert; }
};
// Lets code inside a kernel find its launch, to report a fault or read the descriptor. Null on a
// thread that is running no blocks.
thread_local launch_state* t_launch = nullptr;

// One pool thread's share of a launch: runs of consecutive blocks until
// none is left. A run of blocks walks its buffers in one stream, which the
// memory's prefetchers follow; single blocks taken in turn by every thread
// scatter the streams and the counter's traffic.
void take_blocks(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
  launch_state& ls = *static_cast<launch_state*>(ctx);
  // The previous value is put back at the end, so a launch entered while another is current on
  // this thread leaves the outer one in place.
  launch_state* saved = t_launch;
  t_launch = &ls;
  ensure_signal_stack();
  ++t_device_code;
  const unsigned run = ls.run;
  // fetch_add claims the blocks b to b + run - 1 for this thread alone. With n = 100 and run = 8
  // the last claim starts at 96 and the inner loop is cut at 100. Each thread may push the counter
  // past n once, which the 64-bit type absorbs. The stop flag is read before a claim and before
  // each block.
  for (unsigned long long b; !ls.stopped() && (b = next.fetch_add(run)) < n;)
    for (unsigned long long e = std::min<unsigned long long>(n, b + run); b < e && !ls.stopped(); ++b)
      ls.desc->run_block(ls.desc->ctx, static_cast<unsigned>(b));
  // Runs while t_launch still names this launch and the device code count is still raised.
  end_of_launch_on_this_thread();
  --t_device_code;
  t_launch = saved;
}

// Blocks and bulk copies run on the library's thread pool, on every
// hardware thread (four under TSan: every context of a block is a thread to
// the race detector, whose clocks grow with their number).
unsigned pool_size() {
  // Worked out once, so the launch split and the reported multiprocessor count use the same number
  // for the life of the process.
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

// Records the error for the calling thread and hands it back, so callers can write return
// fail(...). A newer error replaces an older one.
cudaError_t fail(cudaError_t err) {
  t_last_error = err;
  return err;
}
// Only looks and records nothing: callers pass the result through fail. The second test catches a
// thread whose device number was valid until set_device_count lowered the count. A sticky fault
// comes last and blocks every call that checks here.
cudaError_t device_ready() {
  int n = g_device_count.load();
  if (n <= 0) return cudaErrorNoDevice;
  if (t_device >= n) return cudaErrorInvalidDevice;
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  return cudaSuccess;
}
// The exchange succeeds only from cudaSuccess, so the first fault is the one reported until a
// reset.
void make_sticky(cudaError_t err) {
  int expected = cudaSuccess;
  g_sticky.compare_exchange_strong(expected, err);
}
int current_device() { return t_device; }
// Null and the two built-in streams are valid without being registered. They are not pointers to a
// CUstream_st, so test for them before reading a stream's fields.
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
#define KELCU_HOSTEMU_NAME(name, value, text) \
  case value: return #name;
  // The list macro expands to one case per error, and cudaGetErrorString uses the same list, so an
  // error added there gets both its name and its text. A code outside the list falls through to
  // the fixed string.
  switch (static_cast<int>(err)) { KELCU_HOSTEMU_ERRORS(KELCU_HOSTEMU_NAME) }
#undef KELCU_HOSTEMU_NAME
  return "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t err) {
#define KELCU_HOSTEMU_TEXT(name, value, text) \
  case value: return text;
  switch (static_cast<int>(err)) { KELCU_HOSTEMU_ERRORS(KELCU_HOSTEMU_TEXT) }
#undef KELCU_HOSTEMU_TEXT
  return "unrecognized error code";
}

// A sticky fault is returned again at each call and leaves the thread's own error untouched;
// without one, the thread's error is read and cleared.
cudaError_t cudaGetLastError() {
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

// Same precedence as cudaGetLastError, but nothing is cleared.
cudaError_t cudaPeekAtLastError() {
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
  return t_last_error;
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t e = device_ready()) return fail(e);
  return cudaSuccess;  // launches are synchronous
}

// Does not go through device_ready, so it still answers on a poisoned device.
cudaError_t cudaGetDevice(int* device) {
  if (!device) return fail(cudaErrorInvalidValue);
  if (g_device_count.load() <= 0) return fail(cudaErrorNoDevice);
  *device = t_device;
  return cudaSuccess;
}

// Changes the calling thread's device only, and works on a poisoned device too. A refused number
// leaves the old choice in place.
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
  // *count has already been set to 0 here, so a caller that ignores the error still reads a usable
  // number.
  if (n <= 0) return fail(cudaErrorNoDevice);
  return cudaSuccess;
}

// Streams and events: work is done when issued, so a stream is a handle
// that must be valid, and an event the time it was recorded at.
struct CUstream_st {
  unsigned flags;
};
// recorded stays false until the first cudaEventRecord, and when means nothing before that.
struct CUevent_st {
  unsigned flags;
  bool recorded;
  std::chrono::steady_clock::time_point when;
};

namespace {
// Unlike a stream, an event has no default: null is refused.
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
    // Kernels fall back to the default shared memory limit, whichever device they were set up for.
    // Stream and event handles stay registered.
    r.dyn_limit.clear();
  }
  g_sticky.store(cudaSuccess);
  t_last_error = cudaSuccess;
  return cudaSuccess;
}

namespace {
// The emulated device's attributes; cudaDeviceProp holds the same values.
// Clocks in kHz, as the runtime gives them.
constexpr int kClockRate = 1000000;
constexpr int kMemoryClockRate = 1000000;
// *known tells an attribute whose value is 0 from one not in the table. The thread, block and grid
// limits here repeat the literals tested in run_grid, so change both together.
int device_attribute(cudaDeviceAttr attr, bool* known) {
  *known = true;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: return 1024;
    case cudaDevAttrMaxBlockDimX: return 1024;
    case cudaDevAttrMaxBlockDimY: return 1024;
    case cudaDevAttrMaxBlockDimZ: return 64;
    case cudaDevAttrMaxGridDimX: return 2147483647;
    case cudaDevAttrMaxGridDimY: return 65535;
    case cudaDevAttrMaxGridDimZ: return 65535;
    // The default limit that run_grid applies to a kernel; the opt-in value below is the most that
    // func_set_attribute accepts.
    case cudaDevAttrMaxSharedMemoryPerBlock: return static_cast<int>(kDefaultDynamicShared);
    case cudaDevAttrTotalConstantMemory: return 65536;
    case cudaDevAttrWarpSize: return 32;
    case cudaDevAttrMaxPitch: return 2147483647;
    case cudaDevAttrMaxRegistersPerBlock: return 65536;
    case cudaDevAttrClockRate: return kClockRate;
    case cudaDevAttrTextureAlignment: return 512;
    case cudaDevAttrGpuOverlap: return 1;
    // Each pool thread counts as one multiprocessor, so code that sizes its grid by this number
    // follows the host.
    case cudaDevAttrMultiProcessorCount: return static_cast<int>(pool_threads());
    case cudaDevAttrKernelExecTimeout: return 0;
    case cudaDevAttrIntegrated: return 0;
    case cudaDevAttrCanMapHostMemory: return 1;
    case cudaDevAttrComputeMode: return cudaComputeModeDefault;
    case cudaDevAttrSurfaceAlignment: return 512;
    case cudaDevAttrConcurrentKernels: return 1;
    case cudaDevAttrEccEnabled: return 0;
    case cudaDevAttrPciBusId: return 0;
    case cudaDevAttrPciDeviceId: return 0;
    case cudaDevAttrTccDriver: return 0;
    case cudaDevAttrMemoryClockRate: return kMemoryClockRate;
    case cudaDevAttrGlobalMemoryBusWidth: return 64;
    case cudaDevAttrL2CacheSize: return 4 * 1024 * 1024;
    case cudaDevAttrMaxThreadsPerMultiProcessor: return 1536;
    case cudaDevAttrAsyncEngineCount: return 1;
    case cudaDevAttrUnifiedAddressing: return 1;
    case cudaDevAttrPciDomainId: return 0;
    case cudaDevAttrTexturePitchAlignment: return 32;
    case cudaDevAttrComputeCapabilityMajor: return 8;
    case cudaDevAttrComputeCapabilityMinor: return 6;
    case cudaDevAttrStreamPrioritiesSupported: return 0;
    case cudaDevAttrGlobalL1CacheSupported: return 1;
    case cudaDevAttrLocalL1CacheSupported: return 1;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: return 100 * 1024;
    case cudaDevAttrMaxRegistersPerMultiprocessor: return 65536;
    case cudaDevAttrManagedMemory: return 0;
    case cudaDevAttrIsMultiGpuBoard: return 0;
    case cudaDevAttrHostNativeAtomicSupported: return 1;
    case cudaDevAttrPageableMemoryAccess: return 0;
    case cudaDevAttrConcurrentManagedAccess: return 0;
    case cudaDevAttrComputePreemptionSupported: return 0;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: return 1;
    case cudaDevAttrCooperativeLaunch: return 1;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: return static_cast<int>(kMaxDynamicShared);
    case cudaDevAttrMaxBlocksPerMultiprocessor: return 16;
    default: *known = false; return 0;
  }
}
// Drops the known flag, so ask only for attributes in the table: another one would quietly read as
// 0.
int attr(cudaDeviceAttr a) {
  bool known;
  return device_attribute(a, &known);
}
}  // namespace

// Skips device_ready, so the properties can be read on a poisoned device. The values come through
// attr where the table has them, which keeps this struct and cudaDeviceGetAttribute in agreement.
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
  prop->sharedMemPerBlock = static_cast<std::size_t>(attr(cudaDevAttrMaxSharedMemoryPerBlock));
  prop->regsPerBlock = attr(cudaDevAttrMaxRegistersPerBlock);
  prop->warpSize = attr(cudaDevAttrWarpSize);
  prop->memPitch = static_cast<std::size_t>(attr(cudaDevAttrMaxPitch));
  prop->maxThreadsPerBlock = attr(cudaDevAttrMaxThreadsPerBlock);
  prop->maxThreadsDim[0] = attr(cudaDevAttrMaxBlockDimX);
  prop->maxThreadsDim[1] = attr(cudaDevAttrMaxBlockDimY);
  prop->maxThreadsDim[2] = attr(cudaDevAttrMaxBlockDimZ);
  prop->maxGridSize[0] = attr(cudaDevAttrMaxGridDimX);
  prop->maxGridSize[1] = attr(cudaDevAttrMaxGridDimY);
  prop->maxGridSize[2] = attr(cudaDevAttrMaxGridDimZ);
  prop->totalConstMem = static_cast<std::size_t>(attr(cudaDevAttrTotalConstantMemory));
  prop->major = attr(cudaDevAttrComputeCapabilityMajor);
  prop->minor = attr(cudaDevAttrComputeCapabilityMinor);
  prop->textureAlignment = static_cast<std::size_t>(attr(cudaDevAttrTextureAlignment));
  prop->multiProcessorCount = attr(cudaDevAttrMultiProcessorCount);
  prop->integrated = attr(cudaDevAttrIntegrated);
  prop->canMapHostMemory = attr(cudaDevAttrCanMapHostMemory);
  prop->concurrentKernels = attr(cudaDevAttrConcurrentKernels);
  prop->ECCEnabled = attr(cudaDevAttrEccEnabled);
  prop->asyncEngineCount = attr(cudaDevAttrAsyncEngineCount);
  prop->unifiedAddressing = attr(cudaDevAttrUnifiedAddressing);
  prop->memoryBusWidth = attr(cudaDevAttrGlobalMemoryBusWidth);
  prop->l2CacheSize = attr(cudaDevAttrL2CacheSize);
  prop->maxThreadsPerMultiProcessor = attr(cudaDevAttrMaxThreadsPerMultiProcessor);
  prop->sharedMemPerMultiprocessor = static_cast<std::size_t>(attr(cudaDevAttrMaxSharedMemoryPerMultiprocessor));
  prop->regsPerMultiprocessor = attr(cudaDevAttrMaxRegistersPerMultiprocessor);
  prop->hostNativeAtomicSupported = attr(cudaDevAttrHostNativeAtomicSupported);
  prop->canUseHostPointerForRegisteredMem = attr(cudaDevAttrCanUseHostPointerForRegisteredMem);
  prop->cooperativeLaunch = attr(cudaDevAttrCooperativeLaunch);
  prop->sharedMemPerBlockOptin = static_cast<std::size_t>(attr(cudaDevAttrMaxSharedMemoryPerBlockOptin));
  prop->maxBlocksPerMultiProcessor = attr(cudaDevAttrMaxBlocksPerMultiprocessor);
  prop->texturePitchAlignment = static_cast<std::size_t>(attr(cudaDevAttrTexturePitchAlignment));
  prop->surfaceAlignment = static_cast<std::size_t>(attr(cudaDevAttrSurfaceAlignment));
  prop->globalL1CacheSupported = attr(cudaDevAttrGlobalL1CacheSupported);
  prop->localL1CacheSupported = attr(cudaDevAttrLocalL1CacheSupported);
#ifndef KELCU_HOSTEMU_TOOLKIT
  // Fields the toolkit's newer cudaDeviceProp dropped (attributes there).
  prop->clockRate = kClockRate;
  prop->memoryClockRate = kMemoryClockRate;
  prop->deviceOverlap = attr(cudaDevAttrGpuOverlap);
  prop->computeMode = attr(cudaDevAttrComputeMode);
  prop->kernelExecTimeoutEnabled = attr(cudaDevAttrKernelExecTimeout);
#endif
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  const int n = g_device_count.load();
  if (n <= 0) return fail(cudaErrorNoDevice);
  if (device < 0 || device >= n) return fail(cudaErrorInvalidDevice);
  bool known;
  // The parameter attr hides the helper of that name here, and the known flag is needed, so the
  // table is asked directly. *value is written only for a known attribute.
  const int v = device_attribute(attr, &known);
  if (!known) return fail(cudaErrorInvalidValue);
  *value = v;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
  // The flags are 0 for the default and 1 for non-blocking; anything above is refused.
  if (!stream || flags > cudaStreamNonBlocking) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  return add_handle(&registry::streams, new (std::nothrow) CUstream_st{flags}, stream);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) { return drop_handle(&registry::streams, stream); }

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned* flags) {
  if (!flags) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  // Must come before the flags are read below: the handle is dereferenced there, and only a
  // registered one points to a live object.
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  // The default streams block; a created one has its own flags.
  *flags = (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) ? cudaStreamDefault
                                                                                              : stream->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

// Never answers that work is still pending, since work is finished by the time the issuing call
// returns.
cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

// Nothing is queued: the recorded work is already done, so only the arguments are checked, the
// handles ahead of the flags.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!stream_known(stream) || !event_known(event)) return fail(cudaErrorInvalidResourceHandle);
  if (flags != 0) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
  // Any combination of the three low flag bits is accepted.
  if (!event || flags > 0x7) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  return add_handle(&registry::events, new (std::nothrow) CUevent_st{flags, false, {}}, event);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) { return drop_handle(&registry::events, event); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!event_known(event) || !stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  // Earlier launches have already returned, so the time of this call is also when the work before
  // it was finished. Recording again overwrites the old time.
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
  // One event created without timing is enough to refuse the pair.
  if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
  // An event that exists but was never recorded gives the same error as an unknown handle. The
  // result below is signed: recorded at 10 ms and 12.5 ms, the pair gives 2.5, or -2.5 when
  // swapped.
  if (!start->recorded || !end->recorded) return fail(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
  return cudaSuccess;
}

namespace kelcuda {
namespace hostemu {
using namespace detail;

// A negative count is stored as 0, which makes the calls that need a device fail with
// cudaErrorNoDevice. Threads keep their chosen device even if it is now out of range.
void set_device_count(int n) { g_device_count.store(n > 0 ? n : 0); }
int device_count() { return g_device_count.load(); }

// Read at each launch, so a change applies from the next one. Cooperative launches do not look at
// it.
void set_serial(bool serial) { g_serial.store(serial); }
// Lighter than cudaDeviceReset: allocations and shared memory limits stay. Of the last errors,
// only the calling thread's is cleared.
void reset() {
  g_sticky.store(cudaSuccess);
  t_last_error = cudaSuccess;
}
cudaError_t sticky_error() { return static_cast<cudaError_t>(g_sticky.load()); }
// Counts launches that passed every check in run_grid; refused ones are not included.
long long launch_count() { return g_launches.load(); }

namespace detail {

void set_last_error(cudaError_t err) { t_last_error = err; }
// Reads and clears the thread's own error without looking at the sticky fault, unlike
// cudaGetLastError.
cudaError_t take_last_error() {
  const cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}
cudaError_t note_error(cudaError_t err) { return fail(err); }
bool stream_valid(cudaStream_t s) { return stream_known(s); }

// The pointer is good only while the launch runs, as the descriptor belongs to the launching call.
const launch_desc* current_launch() { return t_launch != nullptr ? t_launch->desc : nullptr; }

// Keeps the first fault of the launch, and does nothing on a thread that is running no blocks.
// run_grid passes it on to the device and the launching thread once the blocks are done.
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
      // Replaces an earlier limit. Zero is accepted, and then any launch of this kernel that asks
      // for dynamic shared memory is refused.
      r.dyn_limit[func] = static_cast<std::size_t>(value);
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // The range is checked but the value is not stored, so func_get_attributes reports -1
      // whatever was set.
      if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
      return cudaSuccess;
    default: break;  // the toolkit's enum has more
  }
  return fail(cudaErrorInvalidValue);
}

cudaError_t func_get_attributes(cudaFuncAttributes* attr, const void* func) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (attr == nullptr) return fail(cudaErrorInvalidValue);
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *attr = cudaFuncAttributes{};
  // Reports the limit run_grid would apply: the one set for this kernel, else the default.
  std::size_t dyn = kDefaultDynamicShared;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.dyn_limit.find(func);
    if (it != r.dyn_limit.end()) dyn = it->second;
  }
  // Static shared memory and registers are not known on the host: none.
  attr->maxThreadsPerBlock = 1024;
  attr->maxDynamicSharedSizeBytes = static_cast<int>(dyn);
  attr->preferredShmemCarveout = -1;
  attr->ptxVersion = attr->binaryVersion = 86;
  return cudaSuccess;
}

namespace {
// Explains on stderr why a launch was refused for one of its pointer arguments, then either aborts
// or leaves the device poisoned with the matching error. A nonzero bad_align marks a misaligned
// pointer; otherwise check_argument is asked again to tell a freed allocation from another
// device's.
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
  // Comes after the message, so the diagnosis is printed before the process ends.
  if (reports_abort()) std::abort();
  make_sticky(err);
  fail(err);
}
}  // namespace

// Checks a launch, runs all its blocks and settles its faults before returning. It returns
// nothing: the outcome is in the thread's last error and, for a fault, in the sticky state. The
// checks go from device to stream, shape, shared memory and arguments, and the first to fail ends
// the launch with no block run.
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
  // The leading 1ull makes the product 64-bit: a 65536 x 65536 grid would wrap to 0 in 32 bits.
  // Within the per-dimension limits below it stays under 2^63, so the test on the total can be
  // relied on. That total must fit in 32 bits because block numbers are unsigned.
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
  // Counted only here, after every check, so a refused launch leaves the count alone.
  g_launches.fetch_add(1);
  launch_state ls;
  ls.desc = &d;
  unsigned nb = static_cast<unsigned>(blocks);
  install_fault_handler();
  device_code_begin(!fault_handler_active(), d.arg_ptrs, d.narg_ptrs);
  try {
    // Tested first, so a cooperative launch goes its own way even for one block or in serial mode.
    // ls.run stays 1 there.
    if (d.cooperative) {
      run_cooperative(nb, take_blocks, &ls);
    } else if (nb == 1 || g_serial.load()) {
      std::atomic<unsigned long long> next{0};
      take_blocks(&ls, next, nb);  // every block on this thread, in order
    } else {
      // About eight runs per thread keep the load even at the end; a grid
      // of fewer runs than threads wakes no more threads than it has runs.
      const unsigned threads = pool_threads(), per = nb / (8 * threads);
      ls.run = per < 1 ? 1 : per > 32 ? 32 : per;
      const unsigned runs = (nb + ls.run - 1) / ls.run;
      pool().run(std::min(threads, runs), take_blocks, &ls, nb);
    }
  } catch (...) {
    // The pool could not run the launch; it has no partial state left.
    std::fprintf(stderr, "kelcuda hostemu: kernel %s could not run on the host threads\n", d.name);
    int expected = cudaSuccess;
    // Does not replace a fault a block has already reported.
    ls.fault.compare_exchange_strong(expected, cudaErrorLaunchFailure);
  }
  // Reached after an exception as well, since the catch above does not return, so each
  // device_code_begin gets its matching end. A false result counts as an illegal address unless
  // the launch already has a fault.
  if (!device_code_end(d.name)) {
    int expected = cudaSuccess;
    ls.fault.compare_exchange_strong(expected, cudaErrorIllegalAddress);
    if (reports_abort()) std::abort();
  }
  // The blocks are over, so the fault is final. It is recorded from the launching thread because
  // the last error is per thread and the caller reads it there.
  if (ls.fault.load() != cudaSuccess) {
    make_sticky(static_cast<cudaError_t>(ls.fault.load()));
    fail(static_cast<cudaError_t>(ls.fault.load()));
  }
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
