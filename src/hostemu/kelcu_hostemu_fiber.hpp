// The stack switch between the emulated threads of a block: our own jump on
// x86-64 outside the sanitizers, else Boost.Context's (whose fiber
// announcements the sanitizers were tested with), else POSIX ucontext (a
// system call per switch, for the signal mask), which is also what
// KELCU_HOSTEMU_UCONTEXT asks for. Not installed.
#pragma once

#include "kelcu_hostemu_internal.hpp"

#include "kelcu_hostemu_jump.hpp"

#if defined(KELCU_HOSTEMU_JUMP_OWN)
#define KELCU_FIBER_OWN 1
#endif

#if defined(KELCU_FIBER_OWN)
#include <cstddef>
#include <cstdint>
#elif defined(KELCU_HOSTEMU_UCONTEXT) || defined(KELCU_HOSTEMU_NO_BOOST)
#define KELCU_FIBER_UCONTEXT 1
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#else
#include <boost/context/detail/fcontext.hpp>
#endif

// Inlined into the scheduler, whose state the race detector does not see.
#define KELCU_FIBER_FN __attribute__((always_inline, no_sanitize_thread)) inline

namespace kelcuda {
namespace hostemu {
namespace detail {

#if defined(KELCU_FIBER_OWN)
// The jump of kelcu_hostemu_jump.hpp: the compiler saves only what is live
// in the frame around it (the callee-saved registers once, in the prologue
// of the function it is inlined into), and the jump is a handful of moves.
using fiber = jump_ctx;
using fiber_entry = void (*)();
inline void fiber_make(fiber& f, char* bottom, std::size_t size, fiber_entry entry) {
  // The entry starts as if called: its return address slot (null, it never
  // returns) sits 8 bytes below a 16-byte aligned top.
  auto top = (reinterpret_cast<std::uintptr_t>(bottom) + size) & ~std::uintptr_t{15};
  void** sp = reinterpret_cast<void**>(top) - 1;
  *sp = nullptr;
  f.sp = sp;
  f.pc = reinterpret_cast<const void*>(entry);
  f.bp = nullptr;
}
KELCU_FIBER_FN void fiber_switch(fiber& self, fiber& to) { KELCU_HOSTEMU_JUMP(&self, &to); }
// The top of a suspended context's stack, where its resumption reads first.
KELCU_FIBER_FN void fiber_prefetch(const fiber& f) {
  __builtin_prefetch(f.sp);
  __builtin_prefetch(static_cast<const char*>(f.sp) + 64);
}
[[noreturn]] KELCU_FIBER_FN void fiber_exit_to(fiber& to, fiber& dump) {
  KELCU_HOSTEMU_JUMP(&dump, &to);
  __builtin_trap();
}
#define KELCU_FIBER_ENTRY(name) void name()
#define KELCU_FIBER_START() ((void)0)
#elif defined(KELCU_FIBER_UCONTEXT)
struct fiber {
  ucontext_t uc;
};
using fiber_entry = void (*)();
// A context that starts in entry() on [bottom, bottom + size); not inlined
// (getcontext returns twice).
__attribute__((no_sanitize_thread)) inline void fiber_make(fiber& f, char* bottom, std::size_t size,
                                                           fiber_entry entry) {
  if (getcontext(&f.uc) != 0) {
    std::perror("kelcuda hostemu: getcontext");
    std::abort();
  }
  f.uc.uc_stack.ss_sp = bottom;
  f.uc.uc_stack.ss_size = size;
  f.uc.uc_link = nullptr;
  makecontext(&f.uc, entry, 0);
}
// Saves the running context in self and resumes to.
KELCU_FIBER_FN void fiber_switch(fiber& self, fiber& to) { swapcontext(&self.uc, &to.uc); }
KELCU_FIBER_FN void fiber_prefetch(const fiber&) {}
// Resumes to; the running context is never resumed (dump takes what is
// left of it).
[[noreturn]] KELCU_FIBER_FN void fiber_exit_to(fiber& to, fiber&) {
  setcontext(&to.uc);
  std::abort();
}
// A new context's entry, and what it does first.
#define KELCU_FIBER_ENTRY(name) void name()
#define KELCU_FIBER_START() ((void)0)
#else
namespace fc = boost::context::detail;
struct fiber {
  fc::fcontext_t h = nullptr;
};
using fiber_entry = void (*)(fc::transfer_t);
KELCU_FIBER_FN void fiber_make(fiber& f, char* bottom, std::size_t size, fiber_entry entry) {
  f.h = fc::make_fcontext(bottom + size, size, entry);
}
// The context that jumped here left its handle in the slot it named.
KELCU_FIBER_FN void fiber_arrived(fc::transfer_t t) { static_cast<fiber*>(t.data)->h = t.fctx; }
KELCU_FIBER_FN void fiber_switch(fiber& self, fiber& to) { fiber_arrived(fc::jump_fcontext(to.h, &self)); }
KELCU_FIBER_FN void fiber_prefetch(const fiber&) {}
[[noreturn]] KELCU_FIBER_FN void fiber_exit_to(fiber& to, fiber& dump) {
  fc::jump_fcontext(to.h, &dump);
  __builtin_trap();
}
#define KELCU_FIBER_ENTRY(name) void name(kelcuda::hostemu::detail::fc::transfer_t kelcu_fiber_t)
#define KELCU_FIBER_START() fiber_arrived(kelcu_fiber_t)
#endif

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
