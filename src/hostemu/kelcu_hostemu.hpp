/// \file kelcu_hostemu.hpp
/// CPU stand-in for the CUDA runtime and kernel language. Compiled only in
/// the host build (KELCUDA_HOSTEMU); the CUDA build uses the real runtime.
/// Kernels run synchronously: the blocks of a launch on a pool of host
/// threads, the threads of a block one after the other on the block's host
/// thread. A block whose threads reach a barrier or a warp operation moves
/// them onto lightweight contexts that switch only there; blocks that never
/// reach one run without contexts. The README lists what is emulated, what
/// is checked and what is not.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelcu_hostemu_rttypes.hpp"
// KELCU_HOSTEMU_TSAN, KELCU_HOSTEMU_ASAN where the sanitizers are on.
#include "kelcu_hostemu_jump.hpp"

// After the toolkit's headers where they are used: these win over theirs.
#undef __host__
#undef __device__
#undef __global__
#undef __constant__
#undef __forceinline__
#undef __align__
#undef __launch_bounds__
#undef __shared__
#undef __managed__
#define __host__
#define __device__
#define __global__
#define __constant__
#define __managed__
#define __forceinline__ inline
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// A block-scope thread_local is static: one instance per host thread, and a
// block runs on one host thread at a time, so one instance per block.
#define __shared__ thread_local


// Per host thread: the running emulated thread's coordinates. __thread, not
// thread_local: constant-initialised, so kernels read them without a call
// to a thread-local wrapper. Kernels name them through macros that give
// copies, so a toolkit header may declare `extern const dim3 blockDim;`.
namespace kelcuda {
namespace hostemu {
namespace detail {
extern __thread uint3 t_block_idx;
extern __thread uint3 t_thread_idx;
extern __thread dim3 t_block_dim;
extern __thread dim3 t_grid_dim;
inline const uint3 block_idx() { return t_block_idx; }
inline const uint3 thread_idx() { return t_thread_idx; }
inline const dim3 block_dim() { return t_block_dim; }
inline const dim3 grid_dim() { return t_grid_dim; }
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
#define blockIdx (::kelcuda::hostemu::detail::block_idx())
#define threadIdx (::kelcuda::hostemu::detail::thread_idx())
#define blockDim (::kelcuda::hostemu::detail::block_dim())
#define gridDim (::kelcuda::hostemu::detail::grid_dim())

#include "kelcu_hostemu_device.hpp"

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
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
template <typename T>
inline cudaError_t cudaMallocHost(T** ptr, std::size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags);
template <typename T>
inline cudaError_t cudaHostAlloc(T** ptr, std::size_t size, unsigned flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream = nullptr);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value);
cudaError_t cudaDeviceGetLimit(std::size_t* value, cudaLimit limit);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

namespace kelcuda {
namespace hostemu {
namespace detail {
cudaError_t func_set_attribute(const void* func, cudaFuncAttribute attr, int value);
cudaError_t symbol_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, bool to_symbol);
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

template <typename... P>
inline cudaError_t cudaFuncSetAttribute(void (*func)(P...), cudaFuncAttribute attr, int value) {
  return kelcuda::hostemu::detail::func_set_attribute(reinterpret_cast<const void*>(func), attr, value);
}
// __constant__ and __device__ variables are host variables here.
template <typename T>
inline cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  if (offset > sizeof(T) || count > sizeof(T) - offset)
    return kelcuda::hostemu::detail::symbol_copy(nullptr, src, 0, kind, true);
  return kelcuda::hostemu::detail::symbol_copy(reinterpret_cast<char*>(&symbol) + offset, src, count, kind, true);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  if (offset > sizeof(T) || count > sizeof(T) - offset)
    return kelcuda::hostemu::detail::symbol_copy(dst, nullptr, 0, kind, false);
  return kelcuda::hostemu::detail::symbol_copy(dst, reinterpret_cast<const char*>(&symbol) + offset, count, kind,
                                               false);
}

namespace kelcuda {
namespace hostemu {

/// \name Test controls
/// @{
/// Number of emulated devices; 0 makes every device call fail with
/// cudaErrorNoDevice.
void set_device_count(int n);
/// Number of emulated devices.
int device_count();
/// Device allocations not yet freed.
std::size_t live_blocks();
/// Bytes of the device allocations not yet freed.
std::size_t live_bytes();
/// Device a live allocation holding ptr was made on, -1 if none.
int device_of(const void* ptr);
/// The n-th next cudaMalloc fails (1 = the next); 0 disarms.
void fail_malloc(int n);
/// The n-th next cudaMemcpy fails; 0 disarms.
void fail_memcpy(int n);
/// Whether an armed failure has not been reached yet.
bool fault_armed();
/// Runs the blocks of a launch on the calling thread, in order.
void set_serial(bool serial);
/// Launches that ran a kernel, on any host thread.
long long launch_count();
/// Blocks that ran their threads on contexts, on any host thread.
long long context_blocks();
/// Clears the sticky fault. A fault inside a kernel (illegal or misaligned
/// address, divergent barrier, failed assertion, exception) is sticky:
/// every later runtime call fails with it until reset() or
/// cudaDeviceReset().
void reset();
/// The sticky fault, cudaSuccess if none.
cudaError_t sticky_error();
/// New device allocations are filled with 0x7fa5a5a5 words (a signalling
/// NaN as float), so reading memory nobody wrote shows up in results
/// (KELCUDA_HOSTEMU_UNINIT=1 turns it on from the start).
void set_uninit_pattern(bool on);
/// Device memory is inaccessible to host code while no kernel or copy runs
/// (on by default; KELCUDA_HOSTEMU_FENCE=0 in the environment turns it off).
void set_fence(bool on);
/// Whether the fence is on.
bool fence();
/// @}

namespace detail {
// A kernel or copy runs: device memory is open while any does.
void fence_open_all();
void fence_close_all();
// cudaFree for the library's own scratch: the span is reused at once, with
// its pages, instead of waiting in the quarantine that catches a program's
// stale pointers.
cudaError_t free_scratch(void* ptr);
}  // namespace detail

/// The dynamic shared memory of the running block (KELCU_DYNAMIC_SHARED):
/// as large as the launch asked for, its end against an inaccessible page.
void* dynamic_shared();

namespace detail {
void* static_shared_slot(std::size_t bytes, std::size_t align, const char* name);
#ifdef KELCU_HOSTEMU_TSAN
// A slot is made (mapped, its pointer kept) before any thread of the block
// uses it, as a GPU's shared memory is: the thread that makes it releases
// the pointer's address, every thread passing the declaration acquires it.
void static_shared_release(void* at);
void static_shared_acquire(void* at);
#endif
}  // namespace detail

/// A static shared variable of type T (an array type for an array) for the
/// block running on this host thread, its end against an inaccessible page,
/// so an access past it faults and is named. Tag, a type of the
/// declaration's own, keeps two declarations of one type apart. The
/// compiler driver's translation declares `__shared__ float s[256];` inside
/// a kernel as `float (&s)[256] = static_shared<float[256], tag>("s");`.
template <typename T, typename Tag>
inline T& static_shared(const char* name, std::size_t align = alignof(T)) {
  static_assert(std::is_trivially_destructible<T>::value, "shared variables have no destructor");
  static thread_local T* slot = nullptr;
#ifdef KELCU_HOSTEMU_TSAN
  detail::static_shared_acquire(&slot);
#endif
  if (__builtin_expect(slot == nullptr, 0)) {
    slot = static_cast<T*>(detail::static_shared_slot(sizeof(T), align < alignof(T) ? alignof(T) : align, name));
#ifdef KELCU_HOSTEMU_TSAN
    detail::static_shared_release(&slot);
#endif
  }
  return *slot;
}

/// Runs f() as the thread (block, thread) of a launch of grid x block,
/// without launching: lets a test reach the last threads of a grid far too
/// large to run. Device memory is open meanwhile; the coordinates are
/// restored afterwards.
template <typename F>
void as_thread(dim3 grid, dim3 block, uint3 block_index, uint3 thread_index, F&& f) {
  namespace d = detail;
  const uint3 sb = d::t_block_idx, st = d::t_thread_idx;
  const dim3 sd = d::t_block_dim, sg = d::t_grid_dim;
  d::t_grid_dim = grid;
  d::t_block_dim = block;
  d::t_block_idx = block_index;
  d::t_thread_idx = thread_index;
  detail::fence_open_all();
  f();
  detail::fence_close_all();
  d::t_block_idx = sb;
  d::t_thread_idx = st;
  d::t_block_dim = sd;
  d::t_grid_dim = sg;
}

namespace detail {

struct launch_desc {
  const char* name;  // as written at the launch
  const void* func;
  dim3 grid, block;
  std::size_t shmem;
  cudaStream_t stream;
  void (*run_block)(void* ctx, unsigned linear);  // all threads of one block
  void (*thread_body)(void* ctx);                 // one thread, on its own context
  void* ctx;
  int bad_arg;            // index of a pointer argument a kernel cannot use, or -1
  const void* bad_ptr;    // its value
  std::size_t bad_align;  // the alignment it misses, or 0 when it is outside device memory
  // Pointer arguments, whose blocks open before the blocks run (others
  // open at their first touch).
  const void* const* arg_ptrs;
  int narg_ptrs;
  bool cooperative;  // every block alive at once (cudaLaunchCooperativeKernel)
};

// Null, inside a live allocation of the current device or one past its
// end, or pinned host memory.
bool device_accessible(const void* p);
// [p, p + bytes) lies inside one live allocation of the current device.
bool device_buffer(const void* p, std::size_t bytes);

struct arg_check {
  const void* ptr = nullptr;
  std::size_t align = 0;
  static constexpr int kOpen = 8;
  const void* open[kOpen] = {};
  int nopen = 0;
};
template <typename T>
inline bool pointer_bad(const T&, arg_check*) {
  return false;
}
template <typename T, typename = typename std::enable_if<std::is_object<T>::value>::type>
inline bool pointer_bad(T* p, arg_check* c) {
  if (p == nullptr) return false;
  c->ptr = p;
  // A GPU faults on an access through a pointer its type does not align.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) {
    c->align = alignof(T);
    return true;
  }
  c->align = 0;
  if (!device_accessible(p)) return true;
  if (c->nopen < arg_check::kOpen) c->open[c->nopen++] = p;
  return false;
}
// The first kernel argument that is a pointer a kernel cannot use.
template <typename Tuple, std::size_t... I>
inline int first_bad_pointer(const Tuple& args, arg_check* c, std::index_sequence<I...>) {
  int bad = -1;
  ((bad < 0 && pointer_bad(std::get<I>(args), c) ? (bad = static_cast<int>(I)) : 0), ...);
  return bad;
}

// Validates the configuration, the stream and the current device, records
// the error of a rejected launch, and otherwise runs every block.
void run_grid(const launch_desc& launch);
void set_last_error(cudaError_t err);

// The block driver's steps: coordinates and state of a new block; the end
// of a block whose threads moved onto contexts; a block stopped by a fault.
void block_begin(unsigned linear);
void block_finish();
void block_abandon();
// A C++ exception left a thread of the block: reported as a launch failure.
void kernel_threw();
struct block_abort {};
// Set while the running block's threads are on contexts.
extern __thread bool t_on_contexts;
// Where a failed device-side assertion on the block's host stack leaves
// the block (the assertion is a fault of the launch, and sticky).
extern __thread std::jmp_buf* t_assert_exit;
void block_assert_exit();

#ifdef KELCU_HOSTEMU_TSAN
// Written outside the race detector's view: the scheduler, not the
// kernel, moves threadIdx between contexts. Under the race detector every
// block moves onto contexts before its first thread runs, so a race before
// the block's first barrier is seen.
void set_thread(unsigned x, unsigned y, unsigned z);
#else
inline void set_thread(unsigned x, unsigned y, unsigned z) { t_thread_idx = uint3{x, y, z}; }
#endif
// The next thread of a row whose y and z set_thread gave.
inline void set_thread_x(unsigned x, unsigned y, unsigned z) {
#ifdef KELCU_HOSTEMU_TSAN
  set_thread(x, y, z);
#else
  (void)y, (void)z;
  t_thread_idx.x = x;
#endif
}

// The threads of a block in turn on the block's own stack, until one moves
// the block onto contexts (true: the others then run there). Instantiated
// for each kernel and kept out of run_block, whose setjmp would pin every
// value to memory: with the kernel inlined, the indices are the loop's own
// values and the arguments a copy no store of the kernel can reach, so the
// optimiser keeps them in registers. (It does not vectorise across threads:
// the store of the index, to a location the kernel's pointers might reach,
// stays in the loop.) Each thread still gets its own copies of the
// parameters at the call. Flattened, as nvcc inlines device code: a kernel
// called by name is inlined with the device functions it calls, where their
// bodies are seen.
//
// The loop over a row is unrolled by the compiler (fewer loop steps per
// thread), not in the source: copies of the inlined kernel in the source
// would each get their own frame for its volatile locals, and a kernel
// whose frame fits the stack limit must still run.
template <typename C>
__attribute__((noinline, flatten)) bool thread_loop(C& ctx) {
  const dim3 block = t_block_dim;
  auto& fn = ctx.fn;
  auto args = ctx.args;
  for (unsigned z = 0; z < block.z; ++z)
    for (unsigned y = 0; y < block.y; ++y) {
      set_thread(0, y, z);
#pragma GCC unroll 4
      for (unsigned x = 0; x < block.x; ++x) {
        set_thread_x(x, y, z);
        std::apply(fn, args);
        if (t_on_contexts) return true;
      }
    }
  return false;
}

// The block driver of every launch form: C::fn applied to C::args runs one
// thread's body with that thread's own copies of the arguments (C::call()
// does the same for a thread on a context, in thread_body).
template <typename C>
void run_threads(void* vctx) {
  try {
    if (thread_loop(*static_cast<C*>(vctx))) block_finish();
  } catch (block_abort&) {
    block_abandon();
  } catch (...) {
    kernel_threw();
  }
}

template <typename C>
void run_block(void* vctx, unsigned linear) {
  block_begin(linear);
  std::jmp_buf assert_exit;
  if (setjmp(assert_exit) == 0) {
    t_assert_exit = &assert_exit;
    run_threads<C>(vctx);
  } else {
    block_assert_exit();
  }
  t_assert_exit = nullptr;
}

template <typename C>
__attribute__((flatten)) void thread_body(void* vctx) {
  static_cast<C*>(vctx)->call();
}

}  // namespace detail

namespace detail {
// Checks the pointer arguments of ctx (a context with args and call()),
// describes the launch and runs it: one path for every launch form.
template <typename C>
void run_launch(C& ctx, const char* name, const void* func, dim3 grid, dim3 block, std::size_t shmem,
                cudaStream_t stream, bool cooperative) {
  arg_check bad_ptr;
  const int bad =
      first_bad_pointer(ctx.args, &bad_ptr, std::make_index_sequence<std::tuple_size<decltype(ctx.args)>::value>{});
  const launch_desc d{
      name, func, grid,        block,         shmem,        stream,        &run_block<C>, &thread_body<C>,
      &ctx, bad,  bad_ptr.ptr, bad_ptr.align, bad_ptr.open, bad_ptr.nopen, cooperative};
  run_grid(d);
}
}  // namespace detail

/// A launch of kernel over grid x block. Each thread runs fn(args...), by
/// default the kernel through its address; KELCU_LAUNCH passes a lambda
/// that calls the kernel by name, which the block's thread loop can inline.
template <typename Fn, typename... P>
class basic_launcher {
 public:
  basic_launcher(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shmem, cudaStream_t stream,
                 const char* name, Fn fn)
      : kernel_(kernel), fn_(fn), grid_(grid), block_(block), shmem_(shmem), stream_(stream), name_(name) {}
  // Runs every block at once, as cudaLaunchCooperativeKernel does.
  basic_launcher& cooperative() {
    cooperative_ = true;
    return *this;
  }

  template <typename... A>
  void operator()(A&&... args) const {
    // Arguments are converted to the parameter types once, as the runtime
    // copies them into the launch; each thread then gets its own copies.
    struct ctx_t {
      Fn fn;
      std::tuple<P...> args;
      void call() { std::apply(fn, args); }
    } ctx{fn_, std::tuple<P...>(std::forward<A>(args)...)};
    detail::run_launch(ctx, name_, reinterpret_cast<const void*>(kernel_), grid_, block_, shmem_, stream_,
                       cooperative_);
  }

 private:
  void (*kernel_)(P...);
  Fn fn_;
  dim3 grid_, block_;
  std::size_t shmem_;
  cudaStream_t stream_;
  const char* name_;
  bool cooperative_ = false;
};

/// The launch through the kernel's address.
template <typename... P>
class launcher : public basic_launcher<void (*)(P...), P...> {
 public:
  launcher(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shmem = 0, cudaStream_t stream = nullptr,
           const char* name = "kernel")
      : basic_launcher<void (*)(P...), P...>(kernel, grid, block, shmem, stream, name, kernel) {}
};

template <typename... P>
launcher<P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shmem = 0,
                             cudaStream_t stream = nullptr, const char* name = "kernel") {
  return launcher<P...>(kernel, grid, block, shmem, stream, name);
}
/// The launch through fn, a callable taking the kernel's parameters.
template <typename Fn, typename... P>
basic_launcher<Fn, P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shmem,
                                       cudaStream_t stream, const char* name, Fn fn) {
  return basic_launcher<Fn, P...>(kernel, grid, block, shmem, stream, name, fn);
}

}  // namespace hostemu
}  // namespace kelcuda

#include "kelcu_hostemu_api.hpp"
#include "kelcu_hostemu_coop.hpp"
#include "kelcu_hostemu_launch.hpp"
