// Shared helpers of the test suites.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

#ifdef KELCUDA_HOSTEMU
// Puts the emulation back as it starts (one device, current device 0, no
// armed faults, parallel launches, no pending error) when a test ends.
struct emu_restore {
  ~emu_restore() {
    kelcuda::hostemu::set_device_count(1);
    kelcuda::hostemu::fail_malloc(0);
    kelcuda::hostemu::fail_memcpy(0);
    kelcuda::hostemu::set_serial(false);
    cudaSetDevice(0);
    cudaGetLastError();
  }
};
#endif

}  // namespace kelcu_test

#define KELCU_REQUIRE_DEVICE() \
  do {                         \
    if (!kelcu_test::have_device()) GTEST_SKIP() << "no CUDA device"; \
  } while (0)
