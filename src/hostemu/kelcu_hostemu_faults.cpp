// Faults of the host emulation: the SIGSEGV handler and its reports.
//
// Invariants:
// - The handler runs on an alternate signal stack on every host thread that
//   runs device code, so a thread that overflowed its stack is reported.
// - It takes no lock and allocates nothing: blocks are found through the
//   arena's page table, the message is formatted on the handler's stack.
// - A first touch of a live block by device code opens the block and
//   returns; any other fault in device code is reported, made sticky and
//   ends the faulting thread's block; a fault of host code in device
//   memory is reported and stops the program; every other fault goes to
//   the handler that was installed before ours, with its flags.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kelcu_hostemu_internal.hpp"
#include "kelcu_hostemu_memory.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

namespace {

struct sigaction g_prev;
std::atomic<bool> g_installed{false};

bool abort_on_report() {
  static const bool on = [] {
    const char* v = std::getenv("KELCUDA_HOSTEMU_ABORT");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

// snprintf into a fixed buffer; vsnprintf allocates nothing for these
// conversions.
struct line {
  char buf[1024];
  char scratch[256];
  int len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= static_cast<int>(sizeof buf) - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, sizeof buf - static_cast<std::size_t>(len), fmt, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + n, static_cast<int>(sizeof buf) - 1);
  }
  void emit() const {
    if (write(2, buf, static_cast<std::size_t>(len)) < 0) {
    }
  }
};

void describe_block(line& m, const site& s, const char* what) {
  m.add("%s of %zu bytes at %p (allocated from %p %s)", what, s.size, reinterpret_cast<void*>(s.base), s.where,
        where_text(s.where, m.scratch, sizeof m.scratch));
}

// The place of an arena address, after "at <address>".
void describe_site(line& m, const site& s) {
  switch (s.kind) {
    case site_kind::data: m.add(": offset %zu of ", s.distance); break;
    case site_kind::slack:
    case site_kind::past_end: m.add(", %zu bytes past the end of ", s.distance); break;
    case site_kind::before_start: m.add(", %zu bytes before the start of ", s.distance); break;
    case site_kind::freed: m.add(": offset %zu of ", s.distance); break;
    case site_kind::free_span:
    case site_kind::none: m.add(": not in any live device allocation (freed memory)"); return;
  }
  describe_block(m, s, s.kind == site_kind::freed ? "a freed allocation" : "a device allocation");
}

int access_kind(void* uc) {
#if defined(__x86_64__)
  const auto* u = static_cast<const ucontext_t*>(uc);
  return (u->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#else
  (void)uc;
  return -1;
#endif
}

// Bytes the faulting instruction accesses, 0 when not known. Not for a
// fault of the instruction fetch itself: there is nothing to read.
unsigned access_bytes(void* uc, const void* addr) {
#if defined(__x86_64__)
  const auto* u = static_cast<const ucontext_t*>(uc);
  const auto rip = static_cast<std::uintptr_t>(u->uc_mcontext.gregs[REG_RIP]);
  if ((u->uc_mcontext.gregs[REG_ERR] & 16) != 0 || rip == reinterpret_cast<std::uintptr_t>(addr)) return 0;
  return memory_operand_bytes(reinterpret_cast<const unsigned char*>(rip));
#else
  (void)uc;
  (void)addr;
  return 0;
#endif
}

void pass_on(int sig, siginfo_t* si, void* uc) {
  const struct sigaction prev = g_prev;
  if (prev.sa_flags & SA_RESETHAND) {
    g_prev.sa_handler = SIG_DFL;
    g_prev.sa_flags = 0;
  }
  const bool info = (prev.sa_flags & SA_SIGINFO) != 0;
  if (info ? prev.sa_sigaction != nullptr : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN)) {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &prev.sa_mask, &old);
    if (info)
      prev.sa_sigaction(sig, si, uc);
    else
      prev.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  // The default action: the access runs again and ends the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// Not installed under ASan, which reports faults itself.
[[maybe_unused]] void on_fault(int sig, siginfo_t* si, void* uc) {
  void* addr = si->si_addr;
  const bool device = t_device_code > 0;
  if (device && open_on_touch(addr)) return;
  line m;
  const int rw = access_kind(uc);
  const char* access = rw == 1 ? "write" : rw == 0 ? "read" : "access";
  const launch_desc* L = current_launch();
  if (device) {
    if (L != nullptr)
      m.add("kelcuda hostemu: illegal address in kernel %s, block (%u, %u, %u), thread (%u, %u, %u): %s", L->name,
            blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z, access);
    else
      m.add("kelcuda hostemu: illegal address in device code: %s", access);
    if (const unsigned n = access_bytes(uc, addr)) m.add(" of %u bytes", n);
    m.add(" at %p", addr);
  }
  std::size_t past = 0, ssize = 0;
  const char* sname = nullptr;
  unsigned thread = 0;
  cudaError_t err = cudaErrorIllegalAddress;
  if (arena_holds(addr)) {
    const site s = locate(addr);
    if (!device) {
      // Host code: the words of the fence.
      if (s.kind == site_kind::past_end || s.kind == site_kind::slack)
        m.add("kelcuda hostemu: access at %p", addr);
      else
        m.add("kelcuda hostemu: host code touched %s at %p",
              s.kind == site_kind::freed ? "freed device memory" : "device memory", addr);
    }
    describe_site(m, s);
  } else if (device && shared_guard_hit(addr, &past)) {
    m.add(", %zu bytes outside the block's dynamic shared memory", past);
  } else if (device && static_shared_hit(addr, &past, &ssize, &sname)) {
    m.add(", %zu bytes past the end of the shared variable %s of %zu bytes", past, sname, ssize);
  } else if (device && stack_guard_hit(addr, &thread)) {
    m.add(": stack overflow of emulated thread %u (raise cudaLimitStackSize)", thread);
    err = cudaErrorLaunchOutOfResources;
  } else if (device) {
    m.add(", not in any device allocation");
  } else {
    pass_on(sig, si, uc);
    return;
  }
  m.add("\n");
  m.emit();
  if (!device || L == nullptr || abort_on_report()) std::abort();
  abandon_faulting_thread(err);
}

// Each host thread that runs device code gets its own signal stack.
struct alt_stack {
  void* mem = nullptr;
  std::size_t size = 0;
  ~alt_stack() {
    if (mem == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, size);
  }
};
thread_local alt_stack t_alt;

}  // namespace

void install_fault_handler() {
#ifndef KELCU_HOSTEMU_ASAN
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &g_prev) == 0) g_installed.store(true);
  });
#endif
}

bool fault_handler_active() {
#ifdef KELCU_HOSTEMU_ASAN
  return true;  // no handler: the live blocks open at each launch instead
#else
  if (!g_installed.load(std::memory_order_relaxed)) return false;
  struct sigaction cur {};
  if (sigaction(SIGSEGV, nullptr, &cur) != 0) return false;
  return (cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == &on_fault;
#endif
}

void ensure_signal_stack() {
#ifndef KELCU_HOSTEMU_ASAN
  if (t_alt.mem != nullptr) return;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // the program's own
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = 64 * 1024 + page;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  if (mprotect(m, page, PROT_NONE) != 0) {
    munmap(m, size);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(m) + page;
  ss.ss_size = size - page;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(m, size);
    return;
  }
  t_alt.mem = m;
  t_alt.size = size;
#endif
}

bool reports_abort() { return abort_on_report(); }

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
