// Shared helpers of the test suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <string>
#include <vector>

#include "kelcu_cpu.hpp"
#include "kelcu_cudafunctions.hpp"

namespace kelcu_test {

// Captures everything written to standard output (printf, puts, write on fd
// 1) between construction and text().
class stdout_capture {
 public:
  stdout_capture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~stdout_capture() {
    restore();
    std::fclose(file_);
  }

  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

template <typename F>
std::string captured(F&& f) {
  stdout_capture cap;
  f();
  return cap.text();
}

inline bool have_device() {
  int n = 0;
  bool ok = cudaGetDeviceCount(&n) == cudaSuccess && n > 0;
  cudaGetLastError();
  return ok;
}

// The runtime's description of an error, as the library's lines print it.
inline std::string describe(cudaError_t e) { return cudaGetErrorString(e); }

// A device buffer for a test: filled from host values, read back whole.
template <typename T>
class device_buffer {
 public:
  explicit device_buffer(const std::vector<T>& host) : n_(host.size()) {
    if (cudaMalloc(&ptr_, n_ * sizeof(T)) != cudaSuccess ||
        cudaMemcpy(ptr_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess)
      ADD_FAILURE() << "device_buffer setup failed";
  }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  ~device_buffer() { cudaFree(ptr_); }
  T* get() const { return ptr_; }
  std::vector<T> read() const {
    std::vector<T> out(n_);
    if (cudaMemcpy(out.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess)
      ADD_FAILURE() << "device_buffer read failed";
    return out;
  }

 private:
  T* ptr_ = nullptr;
  size_t n_;
};

// Runs kernel(record) as one device thread and returns the record, for
// comparing device results with the same function run on the host.
template <typename R>
R run_in_kernel(void (*kernel)(R*)) {
  device_buffer<R> d(std::vector<R>(1));
  KELCU_LAUNCH(kernel, 1, 1)(d.get());
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return d.read()[0];
}

// Whether a kernel's arithmetic is the device's own: fused multiply-adds
// and the device math library, so a known answer that is exact on the host
// may come back within a tolerance. The host build runs kernels as host code.
#ifdef KELCUDA_HOSTEMU
constexpr bool kernels_use_device_math = false;
#else
constexpr bool kernels_use_device_math = true;
#endif

// Known answers on both sides: body fills a record on the host, then
// kernel (one device thread, KELCU_LAUNCH) fills another, and
// check(record, device_math) compares each with the test's constexpr table;
// device_math is true for the kernel's record where kernels run on a GPU.
// Without a device the kernel part is skipped, after the host part ran.
template <typename R, typename Check>
void check_host_and_kernel(void (*body)(R*), void (*kernel)(R*), Check check) {
  R host{};
  body(&host);
  {
    SCOPED_TRACE("host");
    check(host, false);
  }
  if (!have_device()) GTEST_SKIP() << "no CUDA device: the table was checked on the host only";
  SCOPED_TRACE("kernel");
  check(run_in_kernel(kernel), kernels_use_device_math);
}

// |got - want| <= tol (1 + |want|); tol 0 asks for the same value.
inline ::testing::AssertionResult close_to(double got, double want, double tol) {
  if (got == want || std::fabs(got - want) <= tol * (1 + std::fabs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << got << " is not within " << std::defaultfloat << tol
                                       << " (relative) of " << std::hexfloat << want << std::defaultfloat << " ("
                                       << want << ")";
}

// Each got[k] against want[k] as close_to does; got may hold floats.
template <typename G, size_t N>
void expect_table(const std::vector<G>& got, const double (&want)[N], double tol, const char* what) {
  ASSERT_EQ(got.size(), N) << what;
  for (size_t k = 0; k < N; ++k)
    EXPECT_TRUE(close_to(static_cast<double>(got[k]), want[k], tol)) << what << "[" << k << "]";
}

// Device allocations still live (always 0 without the emulation, which
// alone can count them).
inline size_t live_allocations() {
#ifdef KELCUDA_HOSTEMU
  return kelcuda::hostemu::live_blocks();
#else
  return 0;
#endif
}

#ifdef KELCUDA_HOSTEMU
// n elements of zeros in address space only: pages are committed when
// touched, and inaccessible guards of the same size lie on both sides, so
// an index that wraps below 0 or runs past n stops the test at once.
// Lets a kernel run at N near INT_MAX without gigabytes of memory.
template <typename T>
class sparse_array {
 public:
  explicit sparse_array(size_t n) : bytes_(round_up(n * sizeof(T))) {
    void* p = mmap(nullptr, 3 * bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "cannot reserve " << 3 * bytes_ << " bytes";
      return;
    }
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + bytes_, bytes_, PROT_READ | PROT_WRITE) != 0) ADD_FAILURE() << "mprotect failed";
  }
  ~sparse_array() {
    if (base_ != nullptr) munmap(base_, 3 * bytes_);
  }
  sparse_array(const sparse_array&) = delete;
  sparse_array& operator=(const sparse_array&) = delete;
  T* get() const { return reinterpret_cast<T*>(base_ + bytes_); }

 private:
  static size_t round_up(size_t b) { return (b + 4095) / 4096 * 4096; }
  size_t bytes_;
  char* base_ = nullptr;
};

// Puts the emulation back as it starts (one device, current device 0, no
// armed faults, parallel launches, no pending error) when a test ends.
struct emu_restore {
  ~emu_restore() {
    kelcuda::hostemu::set_device_count(1);
    kelcuda::hostemu::fail_malloc(0);
    kelcuda::hostemu::fail_memcpy(0);
    kelcuda::hostemu::set_serial(false);
    kelcuda::hostemu::reset();
    cudaSetDevice(0);
    cudaGetLastError();
  }
};

// After a kernel fault err: the synchronisation and the next call report
// it (it is sticky), then the device is reset. Returns what
// cudaGetLastError gives after the reset.
inline cudaError_t expect_sticky_then_reset(cudaError_t err) {
  EXPECT_EQ(cudaDeviceSynchronize(), err);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), err) << "sticky";
  kelcuda::hostemu::reset();
  return cudaGetLastError();
}

// Runs call with its k-th cudaMalloc failing, for k = 1, 2, ... until a run
// reaches no armed failure, then the same for cudaMemcpy. check(kind, k)
// runs after each failing call ('m' or 'c'), then after(), which also runs
// after the last, unfailed call to undo its effects. Returns the number of
// failing runs, so a test can tell that it reached every step.
struct no_op {
  void operator()() const {}
};
// each_fault for a call that needs a fresh state for every run: prepare()
// runs before the failure is armed, so its own allocations and copies never
// fail, then call() with it armed, check(kind, k) when the armed failure
// was reached, and after() for every run. Returns the number of failing runs.
template <typename Prepare, typename Call, typename Check, typename After = no_op>
int each_fault_prepared(Prepare prepare, Call call, Check check, After after = After()) {
  int runs = 0;
  for (char kind : {'m', 'c'}) {
    for (int k = 1; k < 1000; ++k) {
      prepare();
      if (kind == 'm')
        kelcuda::hostemu::fail_malloc(k);
      else
        kelcuda::hostemu::fail_memcpy(k);
      call();
      bool reached = !kelcuda::hostemu::fault_armed();
      kelcuda::hostemu::fail_malloc(0);
      kelcuda::hostemu::fail_memcpy(0);
      if (reached) {
        ++runs;
        check(kind, k);
      }
      after();
      cudaGetLastError();
      if (!reached) break;
    }
  }
  return runs;
}

template <typename Call, typename Check, typename After = no_op>
int each_fault(Call call, Check check, After after = After()) {
  return each_fault_prepared(no_op(), call, check, after);
}
#endif

// The host vector levels this processor has, scalar first.
inline std::vector<kelcuda::host_simd> simd_levels() {
  std::vector<kelcuda::host_simd> out;
  for (int l = 0; l <= static_cast<int>(kelcuda::host_simd_supported()); ++l)
    out.push_back(static_cast<kelcuda::host_simd>(l));
  return out;
}

// Caps the host vector paths at a level for one scope; the highest level
// again after it.
struct simd_cap {
  explicit simd_cap(kelcuda::host_simd l) { kelcuda::set_host_simd(l); }
  ~simd_cap() { kelcuda::set_host_simd(kelcuda::host_simd::best); }
  simd_cap(const simd_cap&) = delete;
  simd_cap& operator=(const simd_cap&) = delete;
};

// The determinant of the n x n matrix a, by Laplace expansion along its
// first row, in double: an independent check of the closed formulas (the
// same for a's transpose, so either storage order serves).
inline double laplace_det(const std::vector<double>& a, int n) {
  if (n == 1) return a[0];
  double d = 0;
  for (int c = 0; c < n; ++c) {
    std::vector<double> sub;
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (j != c) sub.push_back(a[i * n + j]);
    d += (c % 2 ? -1 : 1) * a[c] * laplace_det(sub, n - 1);
  }
  return d;
}

}  // namespace kelcu_test

#define KELCU_REQUIRE_DEVICE()                                        \
  do {                                                                \
    if (!kelcu_test::have_device()) GTEST_SKIP() << "no CUDA device"; \
  } while (0)
