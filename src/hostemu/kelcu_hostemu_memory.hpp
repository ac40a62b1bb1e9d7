// The emulated device's memory, between the runtime, the fault handler and
// the block scheduler; not installed.
//
// Invariants:
// - Every device block lives in one reserved arena, in a span of its own:
//   one guard page, then the block's pages. A span never changes its place
//   or its owner entry in the page table, so the fault handler finds the
//   block of any arena address with two loads, without locks.
// - Outside device code every span is inaccessible (fence on). Device code
//   opens a live block at its first touch (the handler does it); the blocks
//   opened stay open until no kernel or copy runs, then all close at once.
//   The number of mappings is bounded by the blocks opened at one time, not
//   by the live ones; past a bound the arena opens whole.
// - The bytes between a block's end and its last page's end hold a pattern,
//   checked when the block closes: a write there is reported.
// - A freed block waits in a first-in-first-out quarantine before its span
//   is reused; stale pointers into it are named as such. The library's
//   scratch is free at once. Pages held by freed and free spans are
//   bounded in bytes; past the bound they go back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelcu_hostemu.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

// Where an arena address lies, for reports.
enum class site_kind { none, data, slack, past_end, before_start, freed, free_span };
struct site {
  site_kind kind = site_kind::none;
  std::uintptr_t base = 0;  // the block named
  std::size_t size = 0;
  std::size_t distance = 0;  // offset into, or bytes past/before the block
  const void* where = nullptr;
  int device = 0;
};

// Lock-free and allocation-free: usable from the signal handler.
bool arena_holds(const void* p);
// Where an allocation was made: its function's name, else module+offset.
const char* where_text(const void* where, char* buf, std::size_t n);
site locate(const void* p);
// Device code touched p: opens its block when live. True when the access
// may be retried.
bool open_on_touch(const void* p);

// Device code (kernels, as_thread, copies) begins and ends; the last end
// closes what was opened and checks the closed blocks' tails. Returns
// false when a tail was overwritten (the report is printed).
void device_code_begin(bool open_all = false, const void* const* ptrs = nullptr, int nptrs = 0);
bool device_code_end(const char* kernel);
// Set while this host thread runs device code.
extern __thread int t_device_code __attribute__((tls_model("initial-exec")));

// Pointer arguments of a launch: 0 when fine, else a message for p.
enum class arg_fault { none, outside, freed, other_device };
arg_fault check_argument(const void* p, int device, site* s);

// The dynamic shared memory window of a launch on this host thread: its
// end meets an inaccessible page, so an access past it faults.
void* shared_window(std::size_t bytes);
bool shared_guard_hit(const void* p, std::size_t* past);
// Whether p is in the guard after a static shared variable of this host
// thread: how far past its end, its size and its name.
bool static_shared_hit(const void* p, std::size_t* past, std::size_t* size, const char** name);

// Releases the blocks of one device (cudaDeviceReset); lists them first
// when leak checking is on. Returns how many were live.
std::size_t release_device(int device, bool list);
void after_fork_in_child();
// Lists the live blocks of one device (-1: all) on standard error.
void list_live_blocks(const char* when, int device);

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
