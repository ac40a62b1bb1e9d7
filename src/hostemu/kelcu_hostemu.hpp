// CPU stand-in for the part of the CUDA runtime that the library uses.
// Compiled only in the host build (KELCUDA_HOSTEMU); the CUDA build uses the
// real runtime. Kernels run synchronously: every block on a pool of host
// threads, each block's threads one after the other, so kernels that use no
// shared memory and no barriers behave exactly as on a device.
//
// Not emulated: a host pointer handed to a kernel is not caught, launches
// never overlap the host, and a kernel that launches another deadlocks.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#define __host__
#define __device__
#define __global__
#define __constant__
#define __forceinline__ inline

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 3,
  cudaErrorInvalidDevice = 4,
  cudaErrorNoDevice = 5,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Per host thread: the emulated thread's coordinates while a block runs.
extern thread_local uint3 blockIdx;
extern thread_local uint3 threadIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

const char* cudaGetErrorString(cudaError_t err);
const char* cudaGetErrorName(cudaError_t err);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
cudaError_t cudaMalloc(void** ptr, std::size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

namespace kelcuda {
namespace hostemu {

// Test controls.
void set_device_count(int n);  // 0 makes every device call fail with cudaErrorNoDevice
int device_count();
std::size_t live_blocks();  // device allocations not yet freed
std::size_t live_bytes();
int device_of(const void* ptr);  // device a live block was allocated on, -1 if none
void fail_malloc(int n);         // the n-th next cudaMalloc fails (1 = the next); 0 disarms
void fail_memcpy(int n);         // the n-th next cudaMemcpy fails; 0 disarms
bool fault_armed();              // an armed failure has not been reached yet
void set_serial(bool serial);    // run the blocks of a launch on the calling thread
long long launch_count();        // launches that ran a kernel, on any host thread

// Runs f() as the thread (block, thread) of a launch of grid x block,
// without launching: lets a test reach the last threads of a grid far too
// large to run. The coordinates are restored afterwards.
template <typename F>
void as_thread(dim3 grid, dim3 block, uint3 block_index, uint3 thread_index, F&& f) {
  const uint3 sb = blockIdx, st = threadIdx;
  const dim3 sd = blockDim, sg = gridDim;
  gridDim = grid;
  blockDim = block;
  blockIdx = block_index;
  threadIdx = thread_index;
  f();
  blockIdx = sb;
  threadIdx = st;
  blockDim = sd;
  gridDim = sg;
}

namespace detail {
// Validates the configuration and the current device, records the error of
// a rejected launch, and otherwise runs block(b) for every linear block index.
void run_grid(dim3 grid, dim3 block, void (*run_block)(void*, dim3, dim3, unsigned), void* ctx);
void set_last_error(cudaError_t err);
}  // namespace detail

template <typename... P>
class launcher {
 public:
  launcher(void (*kernel)(P...), dim3 grid, dim3 block) : kernel_(kernel), grid_(grid), block_(block) {}

  template <typename... A>
  void operator()(A&&... args) const {
    // Arguments are converted to the parameter types once, as the runtime
    // copies them into the launch; each thread then gets its own copies.
    struct ctx_t {
      void (*kernel)(P...);
      std::tuple<P...> args;
    } ctx{kernel_, std::tuple<P...>(std::forward<A>(args)...)};
    detail::run_grid(grid_, block_, &run_block<ctx_t>, &ctx);
  }

 private:
  template <typename C>
  static void run_block(void* vctx, dim3 grid, dim3 block, unsigned linear) {
    C* ctx = static_cast<C*>(vctx);
    blockIdx = uint3{linear % grid.x, (linear / grid.x) % grid.y, linear / (grid.x * grid.y)};
    blockDim = block;
    gridDim = grid;
    for (unsigned z = 0; z < block.z; ++z)
      for (unsigned y = 0; y < block.y; ++y)
        for (unsigned x = 0; x < block.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(ctx->kernel, ctx->args);
        }
  }

  void (*kernel_)(P...);
  dim3 grid_, block_;
};

template <typename... P>
launcher<P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block) {
  return launcher<P...>(kernel, grid, block);
}

}  // namespace hostemu
}  // namespace kelcuda
