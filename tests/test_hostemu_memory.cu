// The emulated device's memory and its faults: many live blocks, freed
// memory, use after free, faults inside kernels with their reports, reset,
// leaks, exceptions and fork. Every fault case has a correct twin.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelcu_testutil.hpp"

namespace emu = kelcuda::hostemu;
namespace kelcuda {
namespace hostemu {
namespace detail {
unsigned memory_operand_bytes(const unsigned char* code);
}
}  // namespace hostemu
}  // namespace kelcuda

namespace {

#if !defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = false;
#else
constexpr bool kAsan = true;
#endif

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

__global__ void sum_rows_kf(int* const* rows, int n, long long* out) {
  long long acc = 0;
  for (int i = 0; i < n; ++i) acc += rows[i][0];
  *out = acc;
}

__global__ void range_sum_kf(const int* first, const int* last, int* out) {
  int acc = 0;
  for (const int* p = first; p != last; ++p) acc += *p;
  *out = acc;
}

__global__ void read_at_kf(const int* p, long long k, int* out) { *out = p[k]; }
__global__ void write_at_kf(int* p, long long k) { p[k] = 7; }
__global__ void write_first_kf(int* const* rows) { rows[0][0] = 5; }

// The usual grid that is larger than the data, with or without its guard.
__global__ void fill_kf(int* d, int n, bool guarded) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (!guarded || i < n) d[i] = i;
}

// Its faults are checked where ASan does not stop the program first.
[[maybe_unused]] __global__ void shared_at_kf(int* out, int k) {
  KELCU_DYNAMIC_SHARED(int, s);
  s[k] = 1;
  *out = s[k];
}

// As the compiler driver declares `__shared__ int s[100];`.
[[maybe_unused]] __global__ void static_shared_at_kf(int* out, int k) {
  struct s_tag;
  int(&s)[100] = emu::static_shared<int[100], s_tag>("s");
  s[k] = 1;
  *out = s[k];
}

__global__ void throw_in_kf(int* out, int who, bool barrier) {
  if (barrier) __syncthreads();
  if (static_cast<int>(threadIdx.x) == who) throw std::runtime_error("kernel threw");
  out[threadIdx.x] = 1;
}

std::string captured_stderr(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// Far more live blocks than the process may have mappings: they all work
// in one kernel, and the runtime's mappings stay bounded.
TEST(hostemu_memory, many_live_allocations_work_and_stay_bounded) {
  // The child only touches memory: forked as it is, not made again.
#if defined(__SANITIZE_THREAD__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#else
  GTEST_FLAG_SET(death_test_style, "fast");
#endif
  kelcu_test::emu_restore restore;
  const int n = 200000;
  const std::size_t maps_before = mapping_count();
  std::vector<int*> rows(n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(cudaMalloc(&rows[i], 16), cudaSuccess) << i;
    ASSERT_EQ(cudaMemcpy(rows[i], &i, sizeof i, cudaMemcpyHostToDevice), cudaSuccess);
  }
  int** table = nullptr;
  long long* sum = nullptr;
  ASSERT_EQ(cudaMalloc(&table, n * sizeof(int*)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&sum, sizeof(long long)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(table, rows.data(), n * sizeof(int*), cudaMemcpyHostToDevice), cudaSuccess);
  for (int round = 0; round < 2; ++round) {
    KELCU_LAUNCH(sum_rows_kf, 1, 1)(table, n, sum);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    long long got = 0;
    ASSERT_EQ(cudaMemcpy(&got, sum, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, 1ll * n * (n - 1) / 2);
  }
  EXPECT_LT(mapping_count(), maps_before + 20000) << "mappings grow with the live blocks";
  // Still fenced from host code.
  EXPECT_DEATH(
      {
        volatile int* h = rows[n / 2];
        (void)h[1];
      },
      kAsan ? "use-after-poison" : "host code touched device memory");
  for (int* r : rows) ASSERT_EQ(cudaFree(r), cudaSuccess);
  cudaFree(table);
  cudaFree(sum);
}

TEST(hostemu_memory, freed_memory_goes_back_to_the_system) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector's shadow of the block stays resident";
#endif
  kelcu_test::emu_restore restore;
  const std::size_t big = std::size_t(256) << 20;
  const std::size_t before = resident_bytes();
  for (int round = 0; round < 2; ++round) {
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, big), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 1, big), cudaSuccess);
    EXPECT_GT(resident_bytes(), before + big / 2);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    // Under ASan the shadow of every block made (an eighth of each) stays.
    EXPECT_LT(resident_bytes(), before + (kAsan ? big / 2 : big / 8)) << "round " << round;
  }
}

// A [first, last) pair is a correct argument; reading *last is not.
TEST(hostemu_memory, one_past_the_end_is_a_valid_argument) {
  kelcu_test::emu_restore restore;
  std::vector<int> h(1024);
  for (int i = 0; i < 1024; ++i) h[i] = i;
  kelcu_test::device_buffer<int> d{h}, out{std::vector<int>(1)};
  const std::string clean = captured_stderr([&] {
    KELCU_LAUNCH(range_sum_kf, 1, 1)
    (d.get(), d.get() + 1024, out.get());
  });
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(clean, "");
  EXPECT_EQ(out.read()[0], 1023 * 1024 / 2);
  if (kAsan) return;  // ASan reports the read itself and stops
  const std::string err = captured_stderr([&] { KELCU_LAUNCH(read_at_kf, 1, 1)(d.get() + 1024, 0, out.get()); });
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(err.find("illegal address in kernel read_at_kf, block (0, 0, 0), thread (0, 0, 0): read of 4 bytes at"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("0 bytes past the end of a device allocation of 4096 bytes"), std::string::npos) << err;
  emu::reset();
}

#if !defined(__SANITIZE_ADDRESS__)
// Faults inside kernels, each beside its correct twin: reported with kernel,
// block, thread, access and allocation; the launch gets the sticky error a
// GPU gives, and after the reset the program goes on.
TEST(hostemu_memory, faults_inside_kernels_are_named_and_recoverable) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> small{std::vector<int>(100)}, data{std::vector<int>(1000)}, out{std::vector<int>(1)};
  struct fault_case {
    const char* what;
    std::function<void()> correct, faulty;
    cudaError_t err;
    const char* report;
  } cases[] = {
      {"write into the bytes after the end",
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (small.get(), 99);
       },
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (small.get(), 100);
       },
       cudaErrorIllegalAddress, "kernel write_at_kf wrote past the end of a device allocation of 400 bytes"},
      {"a grid larger than the data, unguarded",
       [&] {
         KELCU_LAUNCH(fill_kf, 4, 256)
         (data.get(), 1000, true);
       },
       [&] {
         KELCU_LAUNCH(fill_kf, 4, 256)
         (data.get(), 1000, false);
       },
       cudaErrorIllegalAddress, "kernel fill_kf wrote past the end of a device allocation of 4000 bytes"},
      {"read of d[-1]",
       [&] {
         KELCU_LAUNCH(read_at_kf, 1, 1)
         (small.get(), 0, out.get());
       },
       [&] {
         KELCU_LAUNCH(read_at_kf, 1, 1)
         (small.get(), -1, out.get());
       },
       cudaErrorIllegalAddress,
       "thread \\(0, 0, 0\\): read of 4 bytes at 0x[0-9a-f]+, 4 bytes before the start of a device allocation of 400 "
       "bytes"},
      {"write past the last page",
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (data.get(), 999);
       },
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (data.get(), 1024);
       },
       cudaErrorIllegalAddress,
       "write of 4 bytes at 0x[0-9a-f]+, 96 bytes past the end of a device allocation of 4000 bytes"},
      {"null pointer",
       [&] {
         KELCU_LAUNCH(read_at_kf, 1, 1)
         (small.get(), 5, out.get());
       },
       [&] {
         KELCU_LAUNCH(read_at_kf, 1, 1)
         (nullptr, 5, out.get());
       },
       cudaErrorIllegalAddress,
       "in kernel read_at_kf, block \\(0, 0, 0\\), thread \\(0, 0, 0\\): read of 4 bytes at 0x14, not in any device "
       "allocation"},
      {"dynamic shared memory past its size",
       [&] {
         KELCU_LAUNCH(shared_at_kf, 1, 1, 1024)
         (out.get(), 255);
       },
       [&] {
         KELCU_LAUNCH(shared_at_kf, 1, 1, 1024)
         (out.get(), 256);
       },
       cudaErrorIllegalAddress, "write of 4 bytes at 0x[0-9a-f]+, 0 bytes outside the block's dynamic shared memory"},
      {"dynamic shared memory far past its end",
       [&] {
         KELCU_LAUNCH(shared_at_kf, 1, 1, 1024)
         (out.get(), 0);
       },
       [&] {
         KELCU_LAUNCH(shared_at_kf, 1, 1, 1024)
         (out.get(), 300);
       },
       cudaErrorIllegalAddress, "bytes outside the block's dynamic shared memory"},
      {"static shared memory past its end",
       [&] {
         KELCU_LAUNCH(static_shared_at_kf, 1, 1)
         (out.get(), 99);
       },
       [&] {
         KELCU_LAUNCH(static_shared_at_kf, 1, 1)
         (out.get(), 100);
       },
       cudaErrorIllegalAddress,
       "write of 4 bytes at 0x[0-9a-f]+, 0 bytes past the end of the shared variable s of 400 bytes"},
      {"misaligned pointer argument",
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (small.get(), 1);
       },
       [&] {
         KELCU_LAUNCH(write_at_kf, 1, 1)
         (reinterpret_cast<int*>(reinterpret_cast<char*>(small.get()) + 1), 0);
       },
       cudaErrorMisalignedAddress, "misaligned address in kernel write_at_kf: argument 0"},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(captured_stderr(c.correct), "") << "the correct twin";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::string err = captured_stderr(c.faulty);
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, c.report)) << err;
    kelcu_test::expect_sticky_then_reset(c.err);
    EXPECT_EQ(captured_stderr(c.correct), "") << "runs again after the reset";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
}

// With KELCUDA_HOSTEMU_ABORT=1 the first report stops the program, for a
// debugger to catch.
TEST(hostemu_memory, the_first_report_can_abort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::device_buffer<int> small{std::vector<int>(100)};
  EXPECT_DEATH(
      {
        setenv("KELCUDA_HOSTEMU_ABORT", "1", 1);
        KELCU_LAUNCH(write_at_kf, 1, 1)(small.get(), 2000);
        std::exit(0);
      },
      "7600 bytes past the end");
}

// The program's own SIGSEGV handler, installed before the library's first
// use, still gets the faults that are not the library's.
TEST(hostemu_memory, an_earlier_segv_handler_keeps_its_faults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_sigaction = [](int, siginfo_t* si, void*) {
          const char msg[] = "own handler\n";
          if (write(2, msg, sizeof msg - 1) < 0) {
          }
          _exit(si->si_addr == reinterpret_cast<void*>(0x18) ? 3 : 4);
        };
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        kelcu_test::device_buffer<int> d{std::vector<int>(10)};
        KELCU_LAUNCH(write_at_kf, 1, 1)(d.get(), 3);
        if (cudaDeviceSynchronize() != cudaSuccess) _exit(5);
        volatile std::uintptr_t where = 0x18;
        *reinterpret_cast<volatile int*>(where) = 1;
        _exit(6);
      },
      testing::ExitedWithCode(3), "own handler");
}
#endif

// A freed block is named as such, whichever way a stale pointer reaches it.
TEST(hostemu_memory, use_after_free_is_named) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::emu_restore restore;
  int* stale = nullptr;
  ASSERT_EQ(cudaMalloc(&stale, 64), cudaSuccess);
  int** table = nullptr;
  ASSERT_EQ(cudaMalloc(&table, sizeof(int*)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(table, &stale, sizeof stale, cudaMemcpyHostToDevice), cudaSuccess);
  KELCU_LAUNCH(write_first_kf, 1, 1)(table);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the correct twin";
  ASSERT_EQ(cudaFree(stale), cudaSuccess);
  int* fresh = nullptr;
  ASSERT_EQ(cudaMalloc(&fresh, 64), cudaSuccess);
  EXPECT_NE(fresh, stale) << "not handed out again at once";
  std::string err = captured_stderr([&] { KELCU_LAUNCH(write_at_kf, 1, 1)(stale, 0); });
  EXPECT_NE(err.find("argument 0 ("), std::string::npos) << err;
  EXPECT_NE(err.find("is in a freed allocation of 64 bytes"), std::string::npos) << err;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  emu::reset();
  if (!kAsan) {
    err = captured_stderr([&] { KELCU_LAUNCH(write_first_kf, 1, 1)(table); });
    EXPECT_NE(err.find("write of 4 bytes at"), std::string::npos) << err;
    EXPECT_NE(err.find("offset 0 of a freed allocation of 64 bytes"), std::string::npos) << err;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    emu::reset();
  }
  EXPECT_DEATH(
      {
        volatile int* h = stale;
        h[2] = 1;
      },
      kAsan ? "use-after-poison"
            : "host code touched freed device memory at 0x[0-9a-f]+: offset 8 of a freed allocation of 64 bytes");
  cudaFree(fresh);
  cudaFree(table);
}

// The width in a fault report comes from the faulting instruction. The
// encodings are the assembler's; the widths are the manual's.
TEST(hostemu_memory, reports_know_the_width_of_the_access) {
  struct insn {
    std::vector<unsigned char> code;
    unsigned bytes;
    const char* what;
  };
  const insn table[] = {
      {{0x88, 0x07}, 1, "mov %al,(%rdi)"},
      {{0x66, 0x89, 0x07}, 2, "mov %ax,(%rdi)"},
      {{0x89, 0x07}, 4, "mov %eax,(%rdi)"},
      {{0x48, 0x89, 0x07}, 8, "mov %rax,(%rdi)"},
      {{0x8b, 0x07}, 4, "mov (%rdi),%eax"},
      {{0xc7, 0x07, 0x01, 0x00, 0x00, 0x00}, 4, "movl $1,(%rdi)"},
      {{0x01, 0x47, 0x04}, 4, "add %eax,4(%rdi)"},
      {{0xf0, 0x0f, 0xc1, 0x07}, 4, "lock xadd %eax,(%rdi)"},
      {{0xf0, 0x48, 0x0f, 0xb1, 0x0f}, 8, "lock cmpxchg %rcx,(%rdi)"},
      {{0x0f, 0xb6, 0x07}, 1, "movzbl (%rdi),%eax"},
      {{0x0f, 0xb7, 0x07}, 2, "movzwl (%rdi),%eax"},
      {{0x48, 0x63, 0x07}, 4, "movslq (%rdi),%rax"},
      {{0xf3, 0x0f, 0x11, 0x07}, 4, "movss %xmm0,(%rdi)"},
      {{0xf2, 0x0f, 0x10, 0x07}, 8, "movsd (%rdi),%xmm0"},
      {{0x0f, 0x11, 0x07}, 16, "movups %xmm0,(%rdi)"},
      {{0xf3, 0x0f, 0x6f, 0x07}, 16, "movdqu (%rdi),%xmm0"},
      {{0x66, 0x0f, 0x7f, 0x07}, 16, "movdqa %xmm0,(%rdi)"},
      {{0xf3, 0x0f, 0x7e, 0x07}, 8, "movq (%rdi),%xmm0"},
      {{0x66, 0x0f, 0x7e, 0x07}, 4, "movd %xmm0,(%rdi)"},
      {{0xf3, 0x0f, 0x58, 0x07}, 4, "addss (%rdi),%xmm0"},
      {{0x66, 0x0f, 0x59, 0x07}, 16, "mulpd (%rdi),%xmm0"},
      {{0xf3, 0x0f, 0x5a, 0x07}, 4, "cvtss2sd (%rdi),%xmm0"},
      {{0xc5, 0xfa, 0x11, 0x07}, 4, "vmovss %xmm0,(%rdi)"},
      {{0xc5, 0xfc, 0x11, 0x07}, 32, "vmovups %ymm0,(%rdi)"},
      {{0xc5, 0xf8, 0x11, 0x07}, 16, "vmovups %xmm0,(%rdi)"},
      {{0xc4, 0xc1, 0x7b, 0x10, 0x08}, 8, "vmovsd (%r8),%xmm1"},
      {{0xc5, 0xf4, 0x58, 0x17}, 32, "vaddps (%rdi),%ymm1,%ymm2"},
      {{0xc4, 0xe2, 0x71, 0xb9, 0x17}, 4, "vfmadd231ss (%rdi),%xmm1,%xmm2"},
      {{0xc4, 0xe2, 0x7d, 0x18, 0x07}, 4, "vbroadcastss (%rdi),%ymm0"},
      {{0x62, 0xf1, 0xfe, 0x48, 0x7f, 0x07}, 64, "vmovdqu64 %zmm0,(%rdi)"},
      {{0x62, 0xf1, 0x7c, 0x48, 0x11, 0x07}, 64, "vmovups %zmm0,(%rdi)"},
      {{0x62, 0xf1, 0x74, 0x58, 0x58, 0x17}, 4, "vaddps (%rdi){1to16},%zmm1,%zmm2"},
      {{0xf3, 0xaa}, 1, "rep stos %al,(%rdi)"},
      {{0xf3, 0x48, 0xa5}, 8, "rep movsq"},
      {{0xff, 0x37}, 8, "push (%rdi)"},
      {{0xff, 0x17}, 8, "call *(%rdi)"},
      {{0xff, 0x07}, 4, "incl (%rdi)"},
      {{0x66, 0x0f, 0x3a, 0x16, 0x07, 0x01}, 4, "pextrd $1,%xmm0,(%rdi)"},
      {{0x0f, 0x0b}, 0, "ud2: no memory operand, no width"},
  };
  for (const insn& i : table) {
    std::vector<unsigned char> code = i.code;
    code.resize(16, 0x90);
    EXPECT_EQ(emu::detail::memory_operand_bytes(code.data()), i.bytes) << i.what;
  }
}

// The library's own scratch skips the quarantine: its span, pages and
// all, serves the next allocation of its size at once, so a wrapper called
// in a loop does not have the system zero fresh pages on every call.
TEST(hostemu_memory, scratch_is_reused_at_once_and_program_blocks_are_not) {
  kelcu_test::emu_restore restore;
  const std::size_t bytes = std::size_t(8) << 20;
  for (const bool scratch : {true, false}) {
    void* first = nullptr;
    ASSERT_EQ(cudaMalloc(&first, bytes), cudaSuccess);
    ASSERT_EQ(cudaMemset(first, 1, bytes), cudaSuccess);
    ASSERT_EQ(scratch ? emu::detail::free_scratch(first) : cudaFree(first), cudaSuccess);
    void* next = nullptr;
    ASSERT_EQ(cudaMalloc(&next, bytes), cudaSuccess);
    EXPECT_EQ(next == first, scratch) << (scratch ? "scratch" : "program block");
    ASSERT_EQ(cudaFree(next), cudaSuccess);
  }
  EXPECT_EQ(emu::detail::free_scratch(nullptr), cudaSuccess);
  int host = 0;
  EXPECT_EQ(emu::detail::free_scratch(&host), cudaErrorInvalidValue);
}

// As on a GPU: the reset clears a sticky fault and frees the device's
// allocations.
TEST(hostemu_memory, device_reset_clears_the_fault_and_frees_the_device) {
  kelcu_test::emu_restore restore;
  const std::size_t blocks = emu::live_blocks();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 1 << 20), cudaSuccess);
  std::vector<int> host(4);
  captured_stderr([&] { KELCU_LAUNCH(write_at_kf, 1, 1)(host.data(), 0); });
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(emu::live_blocks(), blocks >= 2 ? blocks - 2 : 0);
  EXPECT_EQ(emu::device_of(a), -1);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "freed by the reset";
  cudaGetLastError();
  void* c = nullptr;
  EXPECT_EQ(cudaMalloc(&c, 100), cudaSuccess);
  EXPECT_EQ(cudaFree(c), cudaSuccess);
}

// With KELCUDA_HOSTEMU_LEAKCHECK=1 the blocks live at exit are listed and
// the exit status says so; a program that frees everything exits clean.
TEST(hostemu_memory, leak_check_lists_live_blocks_at_exit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KELCUDA_HOSTEMU_LEAKCHECK", "1", 1);
        void* p = nullptr;
        if (cudaMalloc(&p, 123) != cudaSuccess) _exit(7);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "1 device allocation still live at exit:\n  123 bytes at 0x[0-9a-f]+ on device 0");
  EXPECT_EXIT(
      {
        setenv("KELCUDA_HOSTEMU_LEAKCHECK", "1", 1);
        void* p = nullptr;
        if (cudaMalloc(&p, 123) != cudaSuccess || cudaFree(p) != cudaSuccess) _exit(7);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("KELCUDA_HOSTEMU_LEAKCHECK", "1", 1);
        void* p = nullptr;
        if (cudaMalloc(&p, 77) != cudaSuccess) _exit(7);
        cudaDeviceReset();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "still live at cudaDeviceReset:\n  77 bytes");
}

// An exception that leaves a kernel fails the launch and leaves the
// runtime sound: the fence closed, later launches run.
TEST(hostemu_memory, an_exception_leaving_a_kernel_fails_the_launch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> out{std::vector<int>(64)};
  for (bool barrier : {false, true})
    for (int who : {0, 40}) {
      SCOPED_TRACE(testing::Message() << "barrier " << barrier << " thread " << who);
      const std::string err = captured_stderr([&] { KELCU_LAUNCH(throw_in_kf, 1, 64)(out.get(), who, barrier); });
      EXPECT_NE(err.find("a C++ exception left kernel throw_in_kf, block (0, 0, 0), thread (" + std::to_string(who)),
                std::string::npos)
          << err;
      EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
      emu::reset();
      EXPECT_EQ(captured_stderr([&] { KELCU_LAUNCH(throw_in_kf, 1, 64)(out.get(), -1, barrier); }), "");
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
  EXPECT_DEATH(
      {
        volatile int* h = out.get();
        h[1] = 3;
      },
      kAsan ? "use-after-poison" : "host code touched device memory");
}

// Kernels opening blocks at their first touch while other host threads
// allocate and free many: no lost fault, no wrong value.
TEST(hostemu_memory, kernels_run_while_other_threads_allocate) {
  kelcu_test::emu_restore restore;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::vector<void*> held;
    while (!stop.load()) {
      void* p = nullptr;
      if (cudaMalloc(&p, 64 + held.size()) == cudaSuccess) held.push_back(p);
      if (held.size() > 300) {
        for (void* q : held) cudaFree(q);
        held.clear();
      }
    }
    for (void* q : held) cudaFree(q);
  });
  std::vector<int> h(1 << 16, 0);
  for (int round = 0; round < 30; ++round) {
    kelcu_test::device_buffer<int> d{h};
    KELCU_LAUNCH(fill_kf, 256, 256)(d.get(), 1 << 16, true);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> got = d.read();
    for (int i = 0; i < (1 << 16); i += 997) ASSERT_EQ(got[i], i);
  }
  stop.store(true);
  churn.join();
}

// After fork the child has a runtime of its own: allocations, copies and
// launches work there.
TEST(hostemu_memory, the_runtime_works_in_a_forked_child) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork of a threaded process under the race detector";
#else
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> d{std::vector<int>(1 << 12)};
  KELCU_LAUNCH(fill_kf, 16, 256)(d.get(), 1 << 12, true);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    int* c = nullptr;
    if (cudaMalloc(&c, 4096 * sizeof(int)) != cudaSuccess) _exit(2);
    KELCU_LAUNCH(fill_kf, 16, 256)(c, 1 << 12, true);
    std::vector<int> back(1 << 12);
    if (cudaMemcpy(back.data(), c, back.size() * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) _exit(3);
    for (int i = 0; i < (1 << 12); ++i)
      if (back[i] != i) _exit(4);
    if (cudaFree(c) != cudaSuccess) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

namespace {
// Frames larger than a page each: without probing they would step over a
// one-page guard into the next thread's stack.
__device__ int deep(int depth) {
  volatile char frame[8192];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = 1;
  if (depth == 0) return frame[0];
  return deep(depth - 1) + frame[sizeof frame - 1];
}
[[maybe_unused]] __global__ void recurse_kf(int* out, int who, int depth) {
  __syncthreads();
  const int t = static_cast<int>(threadIdx.x);
  out[t] = deep(t == who ? depth : 2);
  __syncthreads();
}
__global__ void big_local_kf(int* out) {
  volatile int local[96 * 1024 / sizeof(int)];
  for (unsigned k = 0; k < sizeof local / sizeof(int); k += 1024) local[k] = static_cast<int>(k + threadIdx.x);
  __syncthreads();
  int acc = 0;
  for (unsigned k = 0; k < sizeof local / sizeof(int); k += 1024) acc += local[k] - static_cast<int>(k);
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// An emulated thread that overflows its stack is reported by name, and
// the block stops; a thread with a deep but fitting stack runs clean.
TEST(hostemu_memory, a_stack_overflow_is_reported) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> out{std::vector<int>(64)};
  EXPECT_EQ(captured_stderr([&] { KELCU_LAUNCH(recurse_kf, 1, 64)(out.get(), 5, 8); }), "");
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.read()[5], 8);
  const std::string err = captured_stderr([&] { KELCU_LAUNCH(recurse_kf, 1, 64)(out.get(), 5, 1 << 14); });
  EXPECT_NE(err.find("in kernel recurse_kf, block (0, 0, 0), thread (5, 0, 0)"), std::string::npos) << err;
  EXPECT_NE(err.find("stack overflow of emulated thread 5"), std::string::npos) << err;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchOutOfResources);
  emu::reset();
  EXPECT_EQ(captured_stderr([&] { KELCU_LAUNCH(recurse_kf, 1, 64)(out.get(), 5, 8); }), "");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}
#endif

// 96 KiB of local memory per thread with a barrier runs on the default
// stacks (a GPU allows up to 512 KiB per thread).
TEST(hostemu_memory, large_local_arrays_fit_the_default_stack) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> out{std::vector<int>(256)};
  KELCU_LAUNCH(big_local_kf, 2, 128)(out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.read();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], 24 * (i % 128)) << i;
}
