#include "kelcu_hostemu.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "kelcu_hostemu_internal.hpp"
#include "kelcu_threadpool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELCU_HOSTEMU_ASAN_ALLOC 1
#include <sanitizer/asan_interface.h>
#define KELCU_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KELCU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KELCU_POISON(p, n) ((void)(p), (void)(n))
#define KELCU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

__thread uint3 blockIdx{0, 0, 0};
__thread uint3 threadIdx{0, 0, 0};
__thread dim3 blockDim{1, 1, 1};
__thread dim3 gridDim{1, 1, 1};

namespace {

// Device memory is host memory handed out with the alignment the runtime
// guarantees; every block is registered so that bad addresses are caught.
constexpr std::size_t kAlign = 256;

struct block_info {
  std::size_t size;
  int device;
  char* base;         // start of the mapping (the block ends at its end)
  std::size_t cap;    // bytes mapped for the block's size class
  const void* where;  // the caller of cudaMalloc
};

struct registry {
  std::mutex mu;
  std::map<std::uintptr_t, block_info> blocks;
  std::size_t bytes = 0;
  std::map<std::uintptr_t, std::size_t> host_blocks;  // cudaMallocHost
  std::map<const void*, std::size_t> dyn_limit;       // cudaFuncSetAttribute
  std::set<const void*> streams, events;
  std::map<std::size_t, std::vector<char*>> cache;  // released mappings by size class
  int open = 0;                                     // kernels and copies running
  std::size_t cached = 0;
  int malloc_countdown = 0;
  int memcpy_countdown = 0;
};

// Never destroyed: blocks kept for reuse stay reachable to the end, and a
// pool worker may still free memory while the program exits.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

std::atomic<int> g_device_count{1};
std::atomic<bool> g_serial{false};
std::atomic<long long> g_launches{0};
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

cudaError_t fail(cudaError_t err) {
  t_last_error = err;
  return err;
}

// The live block that holds p, or the end. Caller holds the lock.
std::map<std::uintptr_t, block_info>::iterator block_holding(registry& r, const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(a);
  if (it == r.blocks.begin()) return r.blocks.end();
  --it;
  return a - it->first < it->second.size ? it : r.blocks.end();
}

// True when [p, p + n) lies inside one live block. Caller holds the lock.
bool inside_live_block(registry& r, const void* p, std::size_t n) {
  const auto it = block_holding(r, p);
  return it != r.blocks.end() && n <= it->second.size - (reinterpret_cast<std::uintptr_t>(p) - it->first);
}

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

bool stream_known(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread || handle_known(&registry::streams, s);
}

bool countdown_hits(int& c) {
  if (c <= 0) return false;
  return --c == 0;
}

// A fault inside a kernel poisons the device until it is reset, as on a GPU.
std::atomic<int> g_sticky{cudaSuccess};
// KELCUDA_HOSTEMU_UNINIT=1 in the environment turns the pattern on from the start.
std::atomic<bool> g_uninit_pattern{[] {
  const char* v = std::getenv("KELCUDA_HOSTEMU_UNINIT");
  return v != nullptr && v[0] == '1';
}()};

cudaError_t device_ready() {
  int n = g_device_count.load();
  if (n <= 0) return cudaErrorNoDevice;
  if (t_device >= n) return cudaErrorInvalidDevice;
  if (int e = g_sticky.load(std::memory_order_relaxed)) return static_cast<cudaError_t>(e);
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

void make_sticky(cudaError_t err) {
  int expected = cudaSuccess;
  g_sticky.compare_exchange_strong(expected, err);
}

// Released device blocks wait here by size class (a power of two) for the
// next allocation of their class: fresh pages cost more than the copy or
// kernel that uses them. Caller holds the registry lock.
constexpr std::size_t kCacheLimit = std::size_t(1) << 30;
std::size_t size_class(std::size_t n) {
  std::size_t c = kAlign;
  while (c < n) c *= 2;
  return c;
}

// Device memory is fenced from host code: while no kernel or copy runs,
// every live block is inaccessible (under ASan: poisoned, keeping ASan's red
// zones around it), and a fault there is reported with the block. Without
// ASan each block ends where its mapping ends, at an inaccessible page, so
// an access just past its end stops the program too.
std::atomic<bool> g_fence{[] {
  const char* v = std::getenv("KELCUDA_HOSTEMU_FENCE");
  return v == nullptr || v[0] != '0';
}()};

[[maybe_unused]] std::size_t page_size() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

#ifdef KELCU_HOSTEMU_ASAN_ALLOC
std::size_t mapped_size(std::size_t cls) { return cls; }
char* map_block(std::size_t cls) {
  return static_cast<char*>(::operator new(cls, std::align_val_t(kAlign), std::nothrow));
}
void unmap_block(char* base, std::size_t) { ::operator delete(base, std::align_val_t(kAlign)); }
char* user_pointer(char* base, std::size_t, std::size_t) { return base; }
void set_access(const block_info& b, char* p, bool open) {
  if (open)
    KELCU_UNPOISON(p, b.size);
  else
    KELCU_POISON(p, b.size);
}
#else
std::size_t mapped_size(std::size_t cls) { return (cls + page_size() - 1) / page_size() * page_size(); }
// Blocks of 2 MiB and more start on a 2 MiB boundary and ask for huge
// pages: closing and opening one then changes a few page-table entries
// instead of one per 4 KiB, so every byte of a large block can be fenced
// at each launch and copy.
constexpr std::size_t kHuge = std::size_t(2) << 20;
char* map_block(std::size_t cls) {
  const std::size_t cap = mapped_size(cls), guard = page_size();
  const std::size_t slack = cls >= kHuge ? kHuge : 0;
  void* m = mmap(nullptr, cap + guard + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(m);
  if (slack != 0) {
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
    if (aligned > base) munmap(base, static_cast<std::size_t>(aligned - base));
    char* tail = aligned + cap + guard;
    if (base + cap + guard + slack > tail) munmap(tail, static_cast<std::size_t>(base + cap + guard + slack - tail));
    base = aligned;
#ifdef MADV_HUGEPAGE
    madvise(base, cap, MADV_HUGEPAGE);
#endif
  }
  mprotect(base + cap, guard, PROT_NONE);
  return base;
}
void unmap_block(char* base, std::size_t cap) { munmap(base, cap + page_size()); }
// The block's end is its mapping's end, rounded down to the alignment.
char* user_pointer(char* base, std::size_t cap, std::size_t size) {
  return base + cap - (size + kAlign - 1) / kAlign * kAlign;
}
// The whole mapping: the bytes before the block are nobody's.
void set_access(const block_info& b, char*, bool open) {
  mprotect(b.base, b.cap, open ? PROT_READ | PROT_WRITE : PROT_NONE);
}
#endif

// Caller holds the registry lock.
void fence_open(registry& r) {
  if (r.open++ == 0 && g_fence.load())
    for (auto& kv : r.blocks) set_access(kv.second, reinterpret_cast<char*>(kv.first), true);
}
void fence_close(registry& r) {
  if (--r.open == 0 && g_fence.load())
    for (auto& kv : r.blocks) set_access(kv.second, reinterpret_cast<char*>(kv.first), false);
}

// A copy or memset opens just the blocks it touches, not every live one:
// the runtime itself reaches nothing else, and while it holds the registry
// lock no kernel can start. (A running kernel has them all open already.)
class copy_access {
 public:
  copy_access(registry& r, const void* a, const void* b) {
    if (r.open != 0 || !g_fence.load()) return;
    for (const void* p : {a, b}) {
      const auto it = block_holding(r, p);
      if (it != r.blocks.end() && (n_ == 0 || it != blk_[0])) blk_[n_++] = it;
    }
    for (int k = 0; k < n_; ++k) set_access(blk_[k]->second, reinterpret_cast<char*>(blk_[k]->first), true);
  }
  ~copy_access() {
    for (int k = 0; k < n_; ++k) set_access(blk_[k]->second, reinterpret_cast<char*>(blk_[k]->first), false);
  }
  copy_access(const copy_access&) = delete;
  copy_access& operator=(const copy_access&) = delete;

 private:
  std::map<std::uintptr_t, block_info>::iterator blk_[2];
  int n_ = 0;
};

#ifndef KELCU_HOSTEMU_ASAN_ALLOC
void report_device_access(int, siginfo_t* si, void*);
struct sigaction g_prev_segv;
#endif
void install_fault_report() {
#ifndef KELCU_HOSTEMU_ASAN_ALLOC
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &report_device_access;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_prev_segv);
  });
#endif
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
  const unsigned run = ls.run;
  for (unsigned long long b; !ls.stopped() && (b = next.fetch_add(run)) < n;)
    for (unsigned long long e = std::min<unsigned long long>(n, b + run); b < e && !ls.stopped(); ++b)
      ls.desc->run_block(ls.desc->ctx, static_cast<unsigned>(b));
  kelcuda::hostemu::detail::end_of_launch_on_this_thread();
  t_launch = saved;
}

// Blocks and bulk copies run on the library's thread pool, on every
// hardware thread (four under TSan: every context of a block is a thread to
// the race detector, whose clocks grow with their number).
unsigned pool_threads() {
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

// Copies and memsets of many megabytes go in pieces to the pool, when it
// is free: one thread does not reach the memory's bandwidth.
constexpr std::size_t kBulkPiece = std::size_t(2) << 20;
constexpr std::size_t kBulkMin = std::size_t(8) << 20;
struct bulk_job {
  char* dst;
  const char* src;  // null for a memset
  int value;
  std::size_t count;
};
void bulk_pieces(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
  const bulk_job& j = *static_cast<const bulk_job*>(ctx);
  for (unsigned long long k; (k = next.fetch_add(1)) < n;) {
    const std::size_t off = k * kBulkPiece, len = std::min(kBulkPiece, j.count - off);
    if (j.src != nullptr)
      std::memcpy(j.dst + off, j.src + off, len);
    else
      std::memset(j.dst + off, j.value, len);
  }
}
// Overlapping sides of a copy stay on one thread (memmove's order).
void bulk(bulk_job j) {
  const auto d = reinterpret_cast<std::uintptr_t>(j.dst), s = reinterpret_cast<std::uintptr_t>(j.src);
  const bool apart = j.src == nullptr || d + j.count <= s || s + j.count <= d;
  const unsigned long long pieces = (j.count + kBulkPiece - 1) / kBulkPiece;
  if (j.count >= kBulkMin && apart && !g_serial.load() && pool().try_run(pool_threads(), bulk_pieces, &j, pieces))
    return;
  if (j.src != nullptr)
    std::memmove(j.dst, j.src, j.count);
  else
    std::memset(j.dst, j.value, j.count);
}

}  // namespace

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
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorAssert: return "cudaErrorAssert";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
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
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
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

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  const void* where = __builtin_return_address(0);
  if (!ptr) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (countdown_hits(r.malloc_countdown)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  const std::size_t cls = size_class(size);
  const std::size_t cap = mapped_size(cls);
  char* base = nullptr;
  auto c = r.cache.find(cls);
  if (c != r.cache.end() && !c->second.empty()) {
    base = c->second.back();
    c->second.pop_back();
    r.cached -= cls;
  } else {
    base = map_block(cls);
    if (!base) return fail(cudaErrorMemoryAllocation);
    install_fault_report();
  }
  char* p = user_pointer(base, cap, size);
  const block_info info{size, t_device, base, cap, where};
#ifdef KELCU_HOSTEMU_ASAN_ALLOC
  set_access(info, p, true);
#else
  mprotect(base, cap, PROT_READ | PROT_WRITE);  // a kept block was closed whole
#endif
  if (g_uninit_pattern.load(std::memory_order_relaxed)) {
    // A signalling NaN in every float word: reading memory nobody wrote
    // shows up in the results.
    const std::uint32_t w = 0x7fa5a5a5u;
    for (std::size_t k = 0; k < size; k += 4) std::memcpy(p + k, &w, size - k < 4 ? size - k : 4);
  }
  if (r.open == 0 && g_fence.load()) set_access(info, p, false);
  r.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), info);
  r.bytes += size;
  *ptr = p;
  return cudaSuccess;
}

namespace {
// Keeps a released block for reuse, or returns it when the cache is full.
// A kept block is inaccessible (poisoned under ASan): a kernel or copy
// that uses it after the free is caught.
void release_block(registry& r, char* p, const block_info& b) {
  const std::size_t cls = size_class(b.size);
  if (r.cached + cls > kCacheLimit) {
    KELCU_UNPOISON(b.base, b.cap);
    unmap_block(b.base, b.cap);
    return;
  }
#ifdef KELCU_HOSTEMU_ASAN_ALLOC
  (void)p;
  KELCU_POISON(b.base, b.cap);
#else
  (void)p;
  mprotect(b.base, b.cap, PROT_NONE);
#endif
  r.cache[cls].push_back(b.base);
  r.cached += cls;
}
}  // namespace

cudaError_t cudaFree(void* ptr) {
  // Without a device the runtime cannot start, whatever the pointer. After
  // a kernel fault the call fails, but the block is released all the same,
  // as the context that held it is lost.
  const cudaError_t ready = device_ready();
  if (ready != cudaSuccess && g_sticky.load() == cudaSuccess) return fail(ready);
  if (!ptr) return ready == cudaSuccess ? cudaSuccess : fail(ready);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.blocks.end()) return fail(ready != cudaSuccess ? ready : cudaErrorInvalidValue);
  r.bytes -= it->second.size;
  release_block(r, static_cast<char*>(ptr), it->second);
  r.blocks.erase(it);
  return ready == cudaSuccess ? cudaSuccess : fail(ready);
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (countdown_hits(r.memcpy_countdown)) return fail(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  // Where each side really is, against what the kind says: a device side
  // outside every live block is an invalid value; a host side that is
  // device memory is the wrong direction.
  const bool dst_in = inside_live_block(r, dst, 1), src_in = inside_live_block(r, src, 1);
  bool dst_dev = false, src_dev = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_dev = true; break;
    case cudaMemcpyDeviceToHost: src_dev = true; break;
    case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
    case cudaMemcpyDefault:
      dst_dev = dst_in;
      src_dev = src_in;
      break;
    default: return fail(cudaErrorInvalidMemcpyDirection);
  }
  if ((dst_dev && !inside_live_block(r, dst, count)) || (src_dev && !inside_live_block(r, src, count)))
    return fail(cudaErrorInvalidValue);
  if ((!dst_dev && dst_in) || (!src_dev && src_in)) return fail(cudaErrorInvalidMemcpyDirection);
  copy_access open(r, dst, src);
  bulk({static_cast<char*>(dst), static_cast<const char*>(src), 0, count});
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (count == 0) return cudaSuccess;
  if (!inside_live_block(r, ptr, count)) return fail(cudaErrorInvalidValue);
  copy_access open(r, ptr, nullptr);
  bulk({static_cast<char*>(ptr), nullptr, value, count});
  return cudaSuccess;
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

cudaError_t cudaMallocHost(void** ptr, std::size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
  if (!ptr || flags > 0xf) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  void* p = ::operator new(size, std::align_val_t(kAlign), std::nothrow);
  if (!p) return fail(cudaErrorMemoryAllocation);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.host_blocks.emplace(reinterpret_cast<std::uintptr_t>(p), size);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!ptr) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.host_blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.host_blocks.end()) return fail(cudaErrorInvalidValue);
  r.host_blocks.erase(it);
  ::operator delete(ptr, std::align_val_t(kAlign));
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemset(ptr, value, count);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (!free || !total) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  *total = page * static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES));
  *free = page * static_cast<std::size_t>(sysconf(_SC_AVPHYS_PAGES));
  return cudaSuccess;
}

cudaError_t cudaDeviceReset() {
  if (cudaError_t e = device_ready()) return fail(e);
  // The current device's allocations go, as on a GPU.
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  for (auto it = r.blocks.begin(); it != r.blocks.end();) {
    if (it->second.device != t_device) {
      ++it;
      continue;
    }
    r.bytes -= it->second.size;
    release_block(r, reinterpret_cast<char*>(it->first), it->second);
    it = r.blocks.erase(it);
  }
  r.dyn_limit.clear();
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

void set_device_count(int n) { g_device_count.store(n > 0 ? n : 0); }
int device_count() { return g_device_count.load(); }

std::size_t live_blocks() {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.blocks.size();
}

std::size_t live_bytes() {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.bytes;
}

int device_of(const void* ptr) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (!inside_live_block(r, ptr, 1)) return -1;
  auto it = --r.blocks.upper_bound(reinterpret_cast<std::uintptr_t>(ptr));
  return it->second.device;
}

void fail_malloc(int n) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.malloc_countdown = n > 0 ? n : 0;
}

void fail_memcpy(int n) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.memcpy_countdown = n > 0 ? n : 0;
}

bool fault_armed() {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.malloc_countdown > 0 || r.memcpy_countdown > 0;
}

void set_serial(bool serial) { g_serial.store(serial); }
void reset() {
  g_sticky.store(cudaSuccess);
  t_last_error = cudaSuccess;
}
cudaError_t sticky_error() { return static_cast<cudaError_t>(g_sticky.load()); }
void set_uninit_pattern(bool on) { g_uninit_pattern.store(on); }
void set_fence(bool on) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (on == g_fence.load()) return;
  if (r.open == 0)
    for (auto& kv : r.blocks) set_access(kv.second, reinterpret_cast<char*>(kv.first), !on);
  g_fence.store(on);
}
bool fence() { return g_fence.load(); }
long long launch_count() { return g_launches.load(); }

namespace detail {

void set_last_error(cudaError_t err) { t_last_error = err; }

void fence_open_all() {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  fence_open(r);
}
void fence_close_all() {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  fence_close(r);
}

bool device_accessible(const void* p) {
  if (p == nullptr) return true;
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto a = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(a);
  if (it != r.blocks.begin()) {
    --it;
    if (a - it->first < it->second.size) return it->second.device == t_device;
  }
  auto h = r.host_blocks.upper_bound(a);  // pinned host memory is mapped for kernels
  if (h != r.host_blocks.begin()) {
    --h;
    if (a - h->first < h->second) return true;
  }
  return false;
}

cudaError_t symbol_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, bool to_symbol) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  // The symbol side is device memory; the other side follows the kind.
  const bool other_dev = to_symbol ? kind == cudaMemcpyDeviceToDevice : kind == cudaMemcpyDeviceToDevice;
  const bool ok_kind =
      to_symbol ? (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault)
                : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault);
  if (!ok_kind) return fail(cudaErrorInvalidMemcpyDirection);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (other_dev && !inside_live_block(r, to_symbol ? src : dst, count)) return fail(cudaErrorInvalidValue);
  fence_open(r);
  std::memmove(dst, src, count);
  fence_close(r);
  return cudaSuccess;
}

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
  }
  if (d.shmem > dyn_limit) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  if (d.bad_arg >= 0) {
    // A GPU would fault at the first access; the kernel does not run here.
    std::fprintf(stderr,
                 "kelcuda hostemu: illegal address in kernel %s: argument %d (%p) is not in a live allocation of "
                 "device %d\n",
                 d.name, d.bad_arg, d.bad_ptr, t_device);
    make_sticky(cudaErrorIllegalAddress);
    fail(cudaErrorIllegalAddress);
    return;
  }
  g_launches.fetch_add(1);
  launch_state ls;
  ls.desc = &d;
  unsigned nb = static_cast<unsigned>(blocks);
  fence_open_all();
  if (nb == 1 || g_serial.load()) {
    std::atomic<unsigned long long> next{0};
    take_blocks(&ls, next, nb);  // every block on this thread, in order
  } else {
    // About eight runs per thread keep the load even at the end.
    const unsigned per = nb / (8 * pool_threads());
    ls.run = per < 1 ? 1 : per > 32 ? 32 : per;
    pool().run(pool_threads(), take_blocks, &ls, nb);
  }
  fence_close_all();
  if (ls.fault.load() != cudaSuccess) {
    make_sticky(static_cast<cudaError_t>(ls.fault.load()));
    fail(static_cast<cudaError_t>(ls.fault.load()));
  }
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

#ifndef KELCU_HOSTEMU_ASAN_ALLOC
namespace {

// Host code (or a kernel, past the end of a block) touched a fenced device
// block: name the address and the block, then stop.
void report_device_access(int sig, siginfo_t* si, void* uc) {
  const auto a = reinterpret_cast<std::uintptr_t>(si->si_addr);
  registry& r = reg();
  const bool locked = r.mu.try_lock();
  char msg[512];
  int len = 0;
  for (auto& kv : r.blocks) {
    const block_info& b = kv.second;
    const auto lo = reinterpret_cast<std::uintptr_t>(b.base), end = lo + b.cap;
    if (a < lo || a >= end + page_size()) continue;
    Dl_info dl{};
    const char* fn = dladdr(b.where, &dl) != 0 && dl.dli_sname != nullptr ? dl.dli_sname : "?";
    if (a < kv.first)
      len = std::snprintf(msg, sizeof msg,
                          "kelcuda hostemu: host code touched device memory at %p, %zu bytes before the start of a "
                          "device allocation of %zu bytes at %p (allocated from %p %s)\n",
                          si->si_addr, static_cast<std::size_t>(kv.first - a), b.size,
                          reinterpret_cast<void*>(kv.first), b.where, fn);
    else if (a >= kv.first + b.size)
      len = std::snprintf(msg, sizeof msg,
                          "kelcuda hostemu: access at %p, %zu bytes past the end of a device allocation of %zu bytes "
                          "at %p (allocated from %p %s)\n",
                          si->si_addr, static_cast<std::size_t>(a - kv.first - b.size), b.size,
                          reinterpret_cast<void*>(kv.first), b.where, fn);
    else
      len = std::snprintf(msg, sizeof msg,
                          "kelcuda hostemu: host code touched device memory at %p: offset %zu of a device allocation "
                          "of %zu bytes at %p (allocated from %p %s)\n",
                          si->si_addr, static_cast<std::size_t>(a - kv.first), b.size,
                          reinterpret_cast<void*>(kv.first), b.where, fn);
    break;
  }
  if (locked) r.mu.unlock();
  if (len > 0) {
    if (write(2, msg, static_cast<std::size_t>(len)) < 0) {
    }
    std::abort();
  }
  // Not ours: the previous handler, or the default action, takes it.
  if (g_prev_segv.sa_flags & SA_SIGINFO) {
    if (g_prev_segv.sa_sigaction != nullptr) return g_prev_segv.sa_sigaction(sig, si, uc);
  } else if (g_prev_segv.sa_handler != SIG_DFL && g_prev_segv.sa_handler != SIG_IGN) {
    return g_prev_segv.sa_handler(sig);
  }
  signal(SIGSEGV, SIG_DFL);
}

}  // namespace
#endif
