// The stack switch between the emulated threads of a block: Boost.Context's
// jump where it was found, POSIX ucontext otherwise (a system call per
// switch, for the signal mask). Not installed.
#pragma once

#ifdef KELCU_HOSTEMU_UCONTEXT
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

#ifdef KELCU_HOSTEMU_UCONTEXT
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
