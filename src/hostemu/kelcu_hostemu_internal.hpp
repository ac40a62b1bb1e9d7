// Between the components of the host emulation (runtime, memory, faults,
// scheduler); not installed.
#pragma once

#include <atomic>
#include <cstddef>

#include "kelcu_hostemu.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

// The largest dynamic shared memory a launch may ask for (after
// cudaFuncSetAttribute), and the default limit without it.
constexpr std::size_t kMaxDynamicShared = 99 * 1024;
constexpr std::size_t kDefaultDynamicShared = 48 * 1024;

// Runtime: the device state every call checks.
cudaError_t device_ready();
cudaError_t fail(cudaError_t err);  // records err as this thread's last error
void make_sticky(cudaError_t err);
int current_device();
bool stream_known(cudaStream_t s);
bool serial_launches();
unsigned pool_threads();

// The launch whose blocks this host thread runs.
const launch_desc* current_launch();
// A block of the current launch faulted; the launch reports err.
void note_kernel_fault(cudaError_t err);
// This host thread runs no more blocks of the current launch.
void end_of_launch_on_this_thread();
long long context_block_count();
// The blocks of a cooperative launch, each on a host thread of its own;
// take(ctx, next, end) runs the blocks from next to end.
void run_cooperative(unsigned blocks, void (*take)(void*, std::atomic<unsigned long long>&, unsigned long long),
                     void* ctx);
// A host thread made for one launch takes a block record (with its mapped
// stacks) that an earlier one left, and leaves its own when it is done.
void adopt_block_rec();
void leave_block_rec();
void* dynamic_shared_memory();

// Faults: the handler, installed once; whether it still is ours; the
// signal stack of a host thread that runs device code.
void install_fault_handler();
bool fault_handler_active();
void ensure_signal_stack();
// A report of a fault in a kernel was printed: stops the program when
// KELCUDA_HOSTEMU_ABORT=1.
bool reports_abort();

// For the fault handler, all async-signal-safe.
// Whether the calling host thread runs a thread of a block of a launch.
bool in_emulated_thread();
// Whether addr lies in a guard gap of the calling host thread's emulated
// thread stacks; *thread_linear gets the thread whose stack overflowed.
bool stack_guard_hit(const void* addr, unsigned* thread_linear);
// Leaves the running emulated thread for good, as a failed device assert
// does: its block is abandoned, the launch fails with err (sticky). Works
// on the host stack and on a pooled stack, also from a handler on an
// alternate signal stack (SIGSEGV and SIGBUS are unblocked first). Only
// where in_emulated_thread(); aborts otherwise.
[[noreturn]] void abandon_faulting_thread(cudaError_t err);

// Bytes of the memory operand of the x86-64 instruction at code, 0 when
// not known.
unsigned memory_operand_bytes(const unsigned char* code);

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
