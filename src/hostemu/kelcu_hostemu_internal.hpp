// Between the runtime and the block scheduler of the host emulation; not
// installed.
#pragma once

#include <cstddef>

#include "kelcu_hostemu.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

// The largest dynamic shared memory a launch may ask for (after
// cudaFuncSetAttribute), and the default limit without it.
constexpr std::size_t kMaxDynamicShared = 99 * 1024;
constexpr std::size_t kDefaultDynamicShared = 48 * 1024;

// The launch whose blocks this host thread runs.
const launch_desc* current_launch();
// A block of the current launch faulted; the launch reports err.
void note_kernel_fault(cudaError_t err);
// This host thread runs no more blocks of the current launch.
void end_of_launch_on_this_thread();
long long context_block_count();
void* dynamic_shared_memory();

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
