// Programs written as ordinary CUDA (cuda_runtime.h, <<<...>>>, __shared__,
// barriers, warp shuffles, atomics, constant memory), each .cu built with
// duverovo3-cc, each with a single-threaded CPU reference of its own. The
// benchmark times the kernels against the reference; the test checks one
// against the other. This header is plain C++: what includes it needs no
// CUDA headers.
#pragma once

#include <memory>

namespace cuprog {

// bench: inputs large enough for the reference to take milliseconds;
// test: small ones, so the check runs in moments, also under sanitizers.
enum class size { bench, test };

class program {
 public:
  virtual ~program() = default;
  // The kernels, on input already in device memory; the result stays there.
  virtual void gpu() = 0;
  // The reference on the host copy of the input.
  virtual void cpu() = 0;
  // Runs both and compares the results (exactly for integers, floats
  // within the error bound of their order of summation against a double
  // sum); false, with the first difference on stderr, if they disagree.
  virtual bool check() = 0;
};

std::unique_ptr<program> make_shfl_scan(size s);
std::unique_ptr<program> make_scalar_prod(size s);
std::unique_ptr<program> make_transpose(size s);
std::unique_ptr<program> make_histogram(size s);
std::unique_ptr<program> make_reduction(size s);
std::unique_ptr<program> make_merge_sort(size s);
std::unique_ptr<program> make_black_scholes(size s);
std::unique_ptr<program> make_convolution_separable(size s);

struct entry {
  const char* name;
  std::unique_ptr<program> (*make)(size);
};
inline constexpr entry programs[] = {
    {"shfl_scan", make_shfl_scan},         {"scalar_prod", make_scalar_prod},
    {"transpose", make_transpose},         {"histogram", make_histogram},
    {"reduction", make_reduction},         {"merge_sort", make_merge_sort},
    {"black_scholes", make_black_scholes}, {"convolution_separable", make_convolution_separable}};

}  // namespace cuprog
