/// \file kelcu_hostemu_coop.hpp
/// Cooperative launches on the host: cudaLaunchCooperativeKernel runs every
/// block of its grid at once, so that cooperative_groups::this_grid().sync()
/// can meet them all. Included by kelcu_hostemu.hpp.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kelcuda {
namespace hostemu {
namespace detail {

// The device is ready and the grid fits on it at once; records the error.
cudaError_t cooperative_check(dim3 grid, dim3 block, std::size_t shmem);
// Whether the running block belongs to a cooperative launch.
bool grid_cooperative();
// Every thread of the grid meets here; a fault outside a cooperative launch.
void grid_sync(const char* file, int line);

// The kernel's name as written at the launch, without a cast before it.
inline const char* launch_name(const char* written) {
  const char* p = written;
  for (const char* q = written; *q != '\0'; ++q)
    if (*q == ')') p = q + 1;
  while (*p == ' ' || *p == '&') ++p;
  return *p != '\0' ? p : written;
}

template <typename... P, std::size_t... I>
cudaError_t cooperative_launch(const char* name, void (*func)(P...), dim3 grid, dim3 block, void** args,
                               std::size_t shmem, cudaStream_t stream, std::index_sequence<I...>) {
  if (cudaError_t e = cooperative_check(grid, block, shmem)) return e;
  if (sizeof...(P) > 0 && args == nullptr) {
    set_last_error(cudaErrorInvalidValue);
    return cudaErrorInvalidValue;
  }
  // The launch's own error, without dropping one left pending before it.
  const cudaError_t pending = cudaPeekAtLastError();
  set_last_error(cudaSuccess);
  launcher<P...>(func, grid, block, shmem, stream, launch_name(name))
      .cooperative()(*static_cast<typename std::remove_cv<typename std::remove_reference<P>::type>::type*>(args[I])...);
  const cudaError_t r = cudaPeekAtLastError();
  if (r == cudaSuccess) set_last_error(pending);
  return r;
}

template <typename... P>
cudaError_t cooperative_launch(const char* name, void (*func)(P...), dim3 grid, dim3 block, void** args,
                               std::size_t shmem = 0, cudaStream_t stream = nullptr) {
  return cooperative_launch(name, func, grid, block, args, shmem, stream, std::index_sequence_for<P...>{});
}
template <typename T, typename = typename std::enable_if<!std::is_function<T>::value>::type>
cudaError_t cooperative_launch(const char*, const T*, dim3, dim3, void**, std::size_t = 0, cudaStream_t = nullptr) {
  static_assert(!std::is_same<T, T>::value,
                "on the host backend, pass the kernel itself to cudaLaunchCooperativeKernel, not a void*: its "
                "parameter types make the arguments");
  return cudaErrorInvalidDeviceFunction;
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

/// cudaLaunchCooperativeKernel(kernel, grid, block, args, shmem, stream):
/// args points to the kernel's arguments, one pointer per parameter. The
/// grid must fit on the device at once (else
/// cudaErrorCooperativeLaunchTooLarge): at most
/// the blocks per multiprocessor cudaOccupancyMaxActiveBlocksPerMultiprocessor
/// reports.
#define cudaLaunchCooperativeKernel(func, ...) ::kelcuda::hostemu::detail::cooperative_launch(#func, func, __VA_ARGS__)
