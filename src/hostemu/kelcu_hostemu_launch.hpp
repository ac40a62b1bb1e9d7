/// \file kelcu_hostemu_launch.hpp
/// What the source translation of duverovo3-cc turns CUDA's own launch
/// syntax into: kernel<<<grid, block, shmem, stream>>>(args...) becomes a
/// launch_named call whose body calls the kernel by name, so overloads,
/// templates deduced from the arguments and default arguments resolve as
/// nvcc resolves them; extern __shared__ arrays become views of the block's
/// dynamic shared memory. Included by kelcu_hostemu.hpp.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kelcuda {
namespace hostemu {

/// The <<<...>>> part of a launch: 2 to 4 values, converted as the runtime
/// converts them (integers become dim3, 0 a null stream).
struct launch_config {
  dim3 grid, block;
  std::size_t shmem;
  cudaStream_t stream;
  launch_config(dim3 g, dim3 b, std::size_t s = 0, cudaStream_t st = nullptr)
      : grid(g), block(b), shmem(s), stream(st) {}
};

/// Stands for an argument written as NULL, 0 or nullptr: the call inside
/// the launch passes the literal itself, so it converts to a pointer
/// parameter, and a template parameter deduces from it, as with nvcc.
struct null_slot {};

/// The block's dynamic shared memory as an array of T, for an
/// extern __shared__ array at namespace scope (block-scope ones become a
/// reference to an array of unknown bound, which also deduces as T*).
template <typename T>
struct dynamic_shared_array {
  constexpr dynamic_shared_array() = default;
  operator T*() const { return static_cast<T*>(dynamic_shared()); }
};

/// The dynamic shared memory as T[], for block-scope extern __shared__.
template <typename T>
inline T (&dynamic_shared_as())[] {
  return *static_cast<T(*)[]>(dynamic_shared());
}

/// A block-scope __shared__ variable as translated: the block's
/// static_shared slot, which ends against a guard page.
template <typename T, typename Tag>
inline T& shared_variable(const char* name, std::size_t align = alignof(T)) {
  return static_shared<T, Tag>(name, align);
}

namespace detail {

template <typename... A>
struct key_tag {};
template <int N>
struct key_rank : key_rank<N - 1> {};
template <>
struct key_rank<0> {};

// The kernel's address, which cudaFuncSetAttribute keys its limits by: the
// name's only function, or else the one taking exactly the argument types
// (a template deduced from them).
template <typename... A, typename... P>
inline const void* kernel_key(key_rank<1>, key_tag<A...>, void (*f)(P...)) {
  return reinterpret_cast<const void*>(f);
}
template <typename... A>
inline const void* kernel_key(key_rank<0>, key_tag<A...>, void (*f)(A...)) {
  return reinterpret_cast<const void*>(f);
}

template <typename Call, typename... S>
struct named_ctx {
  Call& fn;
  std::tuple<S...> args;
  void call() { std::apply(fn, args); }
};

}  // namespace detail

/// One launch as translated: the arguments are evaluated and stored once,
/// pointer arguments checked as for any launch, then every thread calls
/// call(copies...). key(tag) gives the kernel's address where it has one.
template <typename Call, typename Key, typename... A>
void launch_named(const launch_config& cfg, const char* name, Call&& call, Key&& key, A&&... args) {
  using tag = detail::key_tag<std::decay_t<A>...>;
  const void* func = nullptr;
  if constexpr (std::is_invocable_r_v<const void*, Key&, tag>) func = key(tag{});
  detail::named_ctx<std::remove_reference_t<Call>, std::decay_t<A>...> ctx{
      call, std::tuple<std::decay_t<A>...>(std::forward<A>(args)...)};
  detail::run_launch(ctx, name, func, cfg.grid, cfg.block, cfg.shmem, cfg.stream, false);
}

}  // namespace hostemu
}  // namespace kelcuda
