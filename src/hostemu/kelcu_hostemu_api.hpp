/// \file kelcu_hostemu_api.hpp
/// The runtime calls beyond memory, streams and launches that programs
/// written for a GPU use: occupancy, host callbacks in stream order, device
/// flags, registered host memory, pitched memory, cudaLaunchKernel with an
/// argument array, function attributes and versions. Included by
/// kelcu_hostemu.hpp after the launcher.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kelcuda {
namespace hostemu {
namespace detail {
// Resident blocks of `block` threads using `shmem` bytes of dynamic shared
// memory on one multiprocessor: the least of the thread, block and shared
// memory limits.
int occupancy_blocks(int block, std::size_t shmem);
struct block_size_choice {
  int min_grid, block;
};
// The block size (a multiple of the warp, at most limit) with the most
// resident threads per multiprocessor, the smallest among equals.
block_size_choice best_block_size(std::size_t (*shmem_of)(const void* ctx, int block), const void* ctx, int limit);
cudaError_t func_get_attributes(cudaFuncAttributes* attr, const void* func);
cudaError_t occupancy_checked(int* blocks, const void* func, int block, std::size_t shmem, unsigned flags);
cudaError_t func_cache_config(const void* func, cudaFuncCache config);
cudaError_t note_error(cudaError_t err);  // records err as the last error, returns it
bool stream_valid(cudaStream_t s);
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// Work is done when issued, so a callback or host function runs at once,
// after everything issued before it.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData, unsigned flags);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceFlags(unsigned* flags);
// Streams have no priorities here (cudaDevAttrStreamPrioritiesSupported
// is 0): the range is [0, 0] and every priority is 0.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned flags, int priority);
cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority);
cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned* flags);
// Cache preferences are checked and kept; there is no cache to split.
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config);
cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* config);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaRuntimeGetVersion(int* version);

// Registered host memory is open to kernels and copies, as pinned memory
// is; its device pointer is the host pointer.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned flags);
// Device, pinned or registered memory, else unregistered host memory.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);
template <typename T>
inline cudaError_t cudaHostGetDevicePointer(T** pDevice, void* pHost, unsigned flags) {
  return cudaHostGetDevicePointer(reinterpret_cast<void**>(pDevice), pHost, flags);
}

// Pitched memory: rows padded to a multiple of 512 bytes. A copy checks
// the whole extent of each device side (pitch * (height - 1) + width)
// against one live allocation.
cudaError_t cudaMallocPitch(void** ptr, std::size_t* pitch, std::size_t width, std::size_t height);
template <typename T>
inline cudaError_t cudaMallocPitch(T** ptr, std::size_t* pitch, std::size_t width, std::size_t height) {
  return cudaMallocPitch(reinterpret_cast<void**>(ptr), pitch, width, height);
}
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream = nullptr);
cudaError_t cudaMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height);

template <typename T>
inline cudaError_t cudaMemcpyToSymbolAsync(T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = nullptr) {
  if (!kelcuda::hostemu::detail::stream_valid(stream))
    return kelcuda::hostemu::detail::note_error(cudaErrorInvalidResourceHandle);
  return cudaMemcpyToSymbol(symbol, src, count, offset, kind);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                             cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = nullptr) {
  if (!kelcuda::hostemu::detail::stream_valid(stream))
    return kelcuda::hostemu::detail::note_error(cudaErrorInvalidResourceHandle);
  return cudaMemcpyFromSymbol(dst, symbol, count, offset, kind);
}

template <typename... P>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, void (*func)(P...),
                                                                          int blockSize, std::size_t dynamicSMemSize,
                                                                          unsigned flags) {
  return kelcuda::hostemu::detail::occupancy_checked(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                     dynamicSMemSize, flags);
}
template <typename... P>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, void (*func)(P...), int blockSize,
                                                                 std::size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                cudaOccupancyDefault);
}
template <typename UnaryFunction, typename... P>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(int* minGridSize, int* blockSize,
                                                                           void (*func)(P...),
                                                                           UnaryFunction blockSizeToDynamicSMemSize,
                                                                           int blockSizeLimit = 0, unsigned flags = 0) {
  namespace d = kelcuda::hostemu::detail;
  if (!minGridSize || !blockSize || blockSizeLimit < 0 || flags > cudaOccupancyDisableCachingOverride)
    return d::note_error(cudaErrorInvalidValue);
  if (!func) return d::note_error(cudaErrorInvalidDeviceFunction);
  auto shmem_of = [](const void* ctx, int b) -> std::size_t {
    return static_cast<std::size_t>((*static_cast<const UnaryFunction*>(ctx))(b));
  };
  const d::block_size_choice c = d::best_block_size(shmem_of, &blockSizeToDynamicSMemSize, blockSizeLimit);
  *minGridSize = c.min_grid;
  *blockSize = c.block;
  return cudaSuccess;
}
template <typename UnaryFunction, typename... P>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMem(int* minGridSize, int* blockSize, void (*func)(P...),
                                                                  UnaryFunction blockSizeToDynamicSMemSize,
                                                                  int blockSizeLimit = 0) {
  return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(minGridSize, blockSize, func,
                                                                 blockSizeToDynamicSMemSize, blockSizeLimit, 0);
}
template <typename... P>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, void (*func)(P...),
                                                               std::size_t dynamicSMemSize = 0, int blockSizeLimit = 0,
                                                               unsigned flags = 0) {
  return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(
      minGridSize, blockSize, func, [dynamicSMemSize](int) { return dynamicSMemSize; }, blockSizeLimit, flags);
}
template <typename... P>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, void (*func)(P...),
                                                      std::size_t dynamicSMemSize = 0, int blockSizeLimit = 0) {
  return cudaOccupancyMaxPotentialBlockSizeWithFlags(minGridSize, blockSize, func, dynamicSMemSize, blockSizeLimit, 0);
}

template <typename... P>
inline cudaError_t cudaFuncSetCacheConfig(void (*func)(P...), cudaFuncCache config) {
  return kelcuda::hostemu::detail::func_cache_config(reinterpret_cast<const void*>(func), config);
}

template <typename... P>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*func)(P...)) {
  return kelcuda::hostemu::detail::func_get_attributes(attr, reinterpret_cast<const void*>(func));
}

namespace kelcuda {
namespace hostemu {
namespace detail {
template <typename... P, std::size_t... I>
inline void launch_from_array(void (*func)(P...), dim3 grid, dim3 block, void** args, std::size_t shmem,
                              cudaStream_t stream, std::index_sequence<I...>) {
  // args[i] points to the i-th argument as the kernel's parameter type.
  make_launcher(func, grid, block, shmem, stream, "cudaLaunchKernel")(
      *static_cast<typename std::remove_cv<typename std::remove_reference<P>::type>::type*>(args[I])...);
}
cudaError_t take_last_error();
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// The kernel's own type gives the parameters, as the runtime's does from
// the kernel's registration; a void* to a kernel has none to go by.
template <typename... P>
inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 gridDim_, dim3 blockDim_, void** args,
                                    std::size_t sharedMem = 0, cudaStream_t stream = nullptr) {
  namespace d = kelcuda::hostemu::detail;
  if (!func) return d::note_error(cudaErrorInvalidDeviceFunction);
  if (sizeof...(P) > 0 && !args) return d::note_error(cudaErrorInvalidValue);
  // The launch's own error is the result; one pending from before stays
  // pending.
  const cudaError_t before = d::take_last_error();
  d::launch_from_array(func, gridDim_, blockDim_, args, sharedMem, stream, std::index_sequence_for<P...>{});
  const cudaError_t err = cudaPeekAtLastError();
  if (err == cudaSuccess && before != cudaSuccess) d::note_error(before);
  return err;
}
