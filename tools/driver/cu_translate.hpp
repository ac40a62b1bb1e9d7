// Source translation of CUDA C++ for the host backend: rewrites only what a
// host C++ compiler cannot parse (kernel<<<...>>>(...) launches and
// extern __shared__ arrays) and leaves every other byte and every line
// break where it was.
#pragma once

#include <string>
#include <vector>

namespace duverovo3 {
namespace cutr {

struct options {
  // Name used in #line and in error messages.
  std::string file_name = "<input>";
  // The input is the output of the preprocessor (line markers, no
  // #define left, __shared__ already spelled thread_local).
  bool preprocessed = false;
  // Starts the output with #include <cuda_runtime.h> and #line 1, as nvcc
  // includes the runtime header in every .cu file.
  bool prelude = true;
  // Launches and extern __shared__ arrays.
  bool launches = true;
  // Block-scope __shared__ variables become the emulation's static_shared
  // slots, which end against a guard page (not after the preprocessor,
  // where __shared__ and the host's own thread_local look alike).
  bool static_shared = true;
};

struct diagnostic {
  std::string file;
  int line = 0;
  std::string message;
};

struct result {
  std::string text;
  std::vector<diagnostic> errors;
  bool ok() const { return errors.empty(); }
};

result translate(const std::string& source, const options& opt);

// "file:line: error: message", as compilers print it.
std::string format(const diagnostic& d);

}  // namespace cutr
}  // namespace duverovo3
