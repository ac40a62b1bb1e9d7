// The host backend's own x86-64 stack switch, and the part of a block's
// scheduler record that a barrier reads on its common path. In a header so
// that __syncthreads can switch from inside the kernel: there the compiler
// saves around the jump only what the kernel holds in registers, instead
// of every callee-saved register in a call's prologue and epilogue. Here
// too: which sanitizer instruments the code, which decides the jump.
#pragma once

#include <cstddef>

#include "kelcu_hostemu_rttypes.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELCU_HOSTEMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELCU_HOSTEMU_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KELCU_HOSTEMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELCU_HOSTEMU_TSAN 1
#endif
#endif

// The sanitizers are told of every switch through their fiber interfaces,
// which the jump does not call.
#if defined(__x86_64__) && !defined(KELCU_HOSTEMU_UCONTEXT) && !defined(KELCU_HOSTEMU_ASAN) && \
    !defined(KELCU_HOSTEMU_TSAN)
#define KELCU_HOSTEMU_JUMP_OWN 1
#endif

namespace kelcuda {
namespace hostemu {
namespace detail {

// A suspended context: where it resumes, on which stack, with which frame
// pointer.
struct jump_ctx {
  void* sp = nullptr;
  const void* pc = nullptr;
  void* bp = nullptr;
};

// The scheduler's thread states; the barrier's common path reads two.
enum tstate : unsigned char { ts_new, ts_run, ts_wait_block, ts_wait_warp, ts_done };

// The head of a block's scheduler record. The inline barrier finds it
// through t_barrier_head, which the scheduler points at the record only
// while the block is on contexts made by the jump below; otherwise (and in
// any other build of the scheduler) at a head whose site no barrier has,
// so that every barrier takes the call.
// One warp operation of the lanes of one mask. It stays until every lane
// that took part has read it, so a lane that goes on never overwrites
// values others are still to read.
struct meeting {
  unsigned mask;      // as the lanes passed it
  unsigned expected;  // lanes of the mask still running
  unsigned arrived;
  unsigned unread;  // lanes that took part and have not read the result
  unsigned ones;    // lanes that passed a value other than 0: a vote's ballot
  unsigned long long vals[32];
  char sync;  // the address the race detector orders the lanes through
};

// The lanes that reached one coalesced_threads() of the source together:
// those that arrive before every lane of the warp is there or no thread of
// the block can run any more.
struct gathering {
  const char* file;
  int line;
  unsigned arrived;
  unsigned unread;
  char sync;
};

// Each lane is in at most one meeting, so 32 records always suffice.
struct warp_rec {
  unsigned existing;      // lanes that exist in the block
  unsigned live;          // lanes that have not returned
  unsigned open;          // meetings waiting for lanes
  unsigned used;          // meetings open or not yet read by all
  unsigned gopen, gused;  // the same for gatherings
  meeting m[32];
  gathering g[32];
};

// Turns a warp's lanes take among themselves in a row at warp operations
// before the other threads of the block get theirs.
constexpr unsigned kWarpRounds = 64;

constexpr unsigned kBlockThreads = 1024;
struct barrier_head {
  const char* site_file = nullptr;  // where the first thread of the barrier in progress called it
  int site_line = 0;
  unsigned left = 0;  // threads the barrier in progress waits for
  unsigned cur = 0;   // the running thread
  bool aborted = false;
  unsigned warp_rounds = 0;  // turns a warp took among its own lanes in a row
  uint3* tidx = nullptr;     // this host thread's threadIdx
  // Per thread of the block, and one more (never run: st[n] ends the
  // common path's search): its context, its threadIdx, its state. In the
  // head itself, at fixed offsets from it.
  jump_ctx ctxs[kBlockThreads + 1];
  uint3 coords[kBlockThreads + 1];
  unsigned char st[kBlockThreads + 1];
  warp_rec warps[kBlockThreads / 32];
};
extern __thread barrier_head* t_barrier_head __attribute__((tls_model("initial-exec")));

// The lane after lane i of its warp (lane 0 after lane 31) goes to *j;
// true when it may run and, at the wrap, the warp has turns left (the turn
// is then counted), false with nothing counted otherwise.
inline bool warp_turn(barrier_head& B, unsigned i, unsigned* j) {
  const unsigned l = i & 31;
  *j = l == 31 ? i - 31 : i + 1;
  if (B.st[*j] != ts_run) return false;
  if (l == 31) {
    if (B.warp_rounds + 1 >= kWarpRounds) return false;
    ++B.warp_rounds;
  }
  return true;
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

#if defined(KELCU_HOSTEMU_JUMP_OWN)
// The switch is one asm statement that tells the compiler every other
// register is lost. The target's own context travels in rdx, where its
// resumption finds its frame pointer (rbp may not be named as clobbered
// when it is the frame's). The x87 control word and MXCSR are not
// switched: kernels do not change them.
#if defined(__AVX512F__)
#define KELCU_HOSTEMU_JUMP_CLOBBER_HI                                                                           \
  , "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", \
      "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#else
#define KELCU_HOSTEMU_JUMP_CLOBBER_HI
#endif
#define KELCU_HOSTEMU_JUMP(self, to)                                                                                \
  do {                                                                                                              \
    ::kelcuda::hostemu::detail::jump_ctx* kelcu_s = (self);                                                         \
    ::kelcuda::hostemu::detail::jump_ctx* kelcu_t = (to);                                                           \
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
          "mm4", "mm5", "mm6", "mm7", "memory", "cc", "fpsr" KELCU_HOSTEMU_JUMP_CLOBBER_HI);                        \
  } while (0)
#endif
