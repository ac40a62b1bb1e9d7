// The stack switch between the emulated threads of a block: our own jump on
// x86-64 outside the sanitizers, else Boost.Context's (whose fiber
// announcements the sanitizers were tested with), else POSIX ucontext (a
// system call per switch, for the signal mask), which is also what
// KELCU_HOSTEMU_UCONTEXT asks for. Not installed.
#pragma once

#include "kelcu_hostemu_internal.hpp"

#if !defined(KELCU_HOSTEMU_UCONTEXT) && defined(__x86_64__) && !defined(KELCU_HOSTEMU_ASAN) && \
    !defined(KELCU_HOSTEMU_TSAN)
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
// A suspended context: where it resumes, on which stack, with which frame
// pointer. The switch itself is one asm statement that tells the compiler
// every other register is lost, so the compiler saves only what is live in
// the frame around it (the callee-saved registers once, in the prologue of
// the function it is inlined into) and the jump is a handful of moves. The
// x87 control word and MXCSR are not switched: kernels do not change them.
struct fiber {
  void* sp = nullptr;
  const void* pc = nullptr;
  void* bp = nullptr;
};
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
// The target's own fiber travels in rdx, where its resumption finds its
// frame pointer (rbp may not be named as clobbered when it is the frame's).
#if defined(__AVX512F__)
#define KELCU_FIBER_CLOBBER_HI                                                                                  \
  , "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", \
      "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#else
#define KELCU_FIBER_CLOBBER_HI
#endif
#define KELCU_FIBER_JUMP(self, to)                                                                                  \
  do {                                                                                                              \
    fiber* kelcu_s = (self);                                                                                        \
    fiber* kelcu_t = (to);                                                                                          \
    __asm__ volatile(                                                                                               \
        "leaq 1f(%%rip), %%rax\n\t"                                                                                 \
        "movq %%rsp, 0(%0)\n\t"                                                                                     \
        "movq %%rax, 8(%0)\n\t"                                                                                     \
        "movq %%rbp, 16(%0)\n\t"                                                                                    \
        "movq 0(%1), %%rsp\n\t"                                                                                     \
        "jmp *8(%1)\n"                                                                                              \
        "1:\n\t"                                                                                                    \
        "movq 16(%1), %%rbp"                                                                                        \
        : "+c"(kelcu_s), "+d"(kelcu_t)                                                                              \
        :                                                                                                           \
        : "rax", "rbx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2", \
          "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",      \
          "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "mm0", "mm1", "mm2", "mm3", \
          "mm4", "mm5", "mm6", "mm7", "memory", "cc", "fpsr" KELCU_FIBER_CLOBBER_HI);                               \
  } while (0)
KELCU_FIBER_FN void fiber_switch(fiber& self, fiber& to) { KELCU_FIBER_JUMP(&self, &to); }
// The top of a suspended context's stack, where its resumption reads first.
KELCU_FIBER_FN void fiber_prefetch(const fiber& f) {
  __builtin_prefetch(f.sp);
  __builtin_prefetch(static_cast<const char*>(f.sp) + 64);
}
[[noreturn]] KELCU_FIBER_FN void fiber_exit_to(fiber& to, fiber& dump) {
  KELCU_FIBER_JUMP(&dump, &to);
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
