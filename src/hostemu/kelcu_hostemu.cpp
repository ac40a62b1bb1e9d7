#include "kelcu_hostemu.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

thread_local uint3 blockIdx{0, 0, 0};
thread_local uint3 threadIdx{0, 0, 0};
thread_local dim3 blockDim{1, 1, 1};
thread_local dim3 gridDim{1, 1, 1};

namespace {

// Device memory is host memory handed out with the alignment the runtime
// guarantees; every block is registered so that bad addresses are caught.
constexpr std::size_t kAlign = 256;

struct block_info {
  std::size_t size;
  int device;
};

struct registry {
  std::mutex mu;
  std::map<std::uintptr_t, block_info> blocks;
  std::size_t bytes = 0;
  int malloc_countdown = 0;
  int memcpy_countdown = 0;
};

registry& reg() {
  static registry r;
  return r;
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

// True when [p, p + n) lies inside one live block. Caller holds the lock.
bool inside_live_block(registry& r, const void* p, std::size_t n) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(a);
  if (it == r.blocks.begin()) return false;
  --it;
  std::uintptr_t off = a - it->first;
  return off < it->second.size && n <= it->second.size - off;
}

bool countdown_hits(int& c) {
  if (c <= 0) return false;
  return --c == 0;
}

cudaError_t device_ready() {
  int n = g_device_count.load();
  if (n <= 0) return cudaErrorNoDevice;
  if (t_device >= n) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

// Persistent workers: a launch hands out block indices through an atomic
// counter, and the launching thread takes blocks too.
class block_pool {
 public:
  block_pool() {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned n = hw > 1 ? hw - 1 : 0;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { worker(); });
  }
  ~block_pool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void run(unsigned nblocks, void (*run_block)(void*, dim3, dim3, unsigned), void* ctx, dim3 grid, dim3 block) {
    std::lock_guard<std::mutex> one_launch(launch_mu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      job_ = job{run_block, ctx, grid, block, nblocks};
      next_.store(0);
      busy_ = static_cast<unsigned>(workers_.size());
      ++generation_;
    }
    work_cv_.notify_all();
    take_blocks();
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [this] { return busy_ == 0; });
  }

 private:
  struct job {
    void (*run_block)(void*, dim3, dim3, unsigned);
    void* ctx;
    dim3 grid, block;
    unsigned nblocks;
  };

  void take_blocks() {
    for (;;) {
      unsigned b = next_.fetch_add(1);
      if (b >= job_.nblocks) return;
      job_.run_block(job_.ctx, job_.grid, job_.block, b);
    }
  }

  void worker() {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      lk.unlock();
      take_blocks();
      lk.lock();
      if (--busy_ == 0) done_cv_.notify_one();
    }
  }

  std::mutex launch_mu_, mu_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<std::thread> workers_;
  job job_{};
  std::atomic<unsigned> next_{0};
  unsigned busy_ = 0;
  unsigned long long generation_ = 0;
  bool stop_ = false;
};

block_pool& pool() {
  static block_pool p;
  return p;
}

}  // namespace

const char* cudaGetErrorName(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
  }
  return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument value";
    case cudaErrorMemoryAllocation: return "out of device memory";
    case cudaErrorInvalidConfiguration: return "invalid kernel launch configuration";
    case cudaErrorInvalidDevice: return "invalid device number";
    case cudaErrorNoDevice: return "no emulated device available";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  if (!ptr) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (countdown_hits(r.malloc_countdown)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  void* p = ::operator new(size, std::align_val_t(kAlign), std::nothrow);
  if (!p) return fail(cudaErrorMemoryAllocation);
  r.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), block_info{size, t_device});
  r.bytes += size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  // Without a device the runtime cannot start, whatever the pointer.
  if (cudaError_t e = device_ready()) return fail(e);
  if (!ptr) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.blocks.end()) return fail(cudaErrorInvalidValue);
  r.bytes -= it->second.size;
  r.blocks.erase(it);
  ::operator delete(ptr, std::align_val_t(kAlign));
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (countdown_hits(r.memcpy_countdown)) return fail(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  bool dst_dev = false, src_dev = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_dev = true; break;
    case cudaMemcpyDeviceToHost: src_dev = true; break;
    case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
    case cudaMemcpyDefault:
      dst_dev = inside_live_block(r, dst, 1);
      src_dev = inside_live_block(r, src, 1);
      break;
    default: return fail(cudaErrorInvalidValue);
  }
  if ((dst_dev && !inside_live_block(r, dst, count)) || (src_dev && !inside_live_block(r, src, count)))
    return fail(cudaErrorInvalidValue);
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  if (cudaError_t e = device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (count == 0) return cudaSuccess;
  if (!inside_live_block(r, ptr, count)) return fail(cudaErrorInvalidValue);
  std::memset(ptr, value, count);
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
long long launch_count() { return g_launches.load(); }

namespace detail {

void set_last_error(cudaError_t err) { t_last_error = err; }

void run_grid(dim3 grid, dim3 block, void (*run_block)(void*, dim3, dim3, unsigned), void* ctx) {
  if (cudaError_t e = device_ready()) {
    fail(e);
    return;
  }
  // The limits of the devices the library targets.
  unsigned long long threads = 1ull * block.x * block.y * block.z;
  unsigned long long blocks = 1ull * grid.x * grid.y * grid.z;
  if (threads == 0 || blocks == 0 || threads > 1024 || block.z > 64 || grid.x > 0x7fffffffu || grid.y > 65535 ||
      grid.z > 65535 || blocks > 0xffffffffull) {
    fail(cudaErrorInvalidConfiguration);
    return;
  }
  g_launches.fetch_add(1);
  unsigned nb = static_cast<unsigned>(blocks);
  if (nb == 1 || g_serial.load()) {
    for (unsigned b = 0; b < nb; ++b) run_block(ctx, grid, block, b);
    return;
  }
  pool().run(nb, run_block, ctx, grid, block);
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
