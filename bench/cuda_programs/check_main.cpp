// Each program's kernels against its CPU reference, once, on small inputs.
#include <cstdio>

#include "cuda_programs.hpp"

int main() {
  int passed = 0, failed = 0;
  for (const cuprog::entry& e : cuprog::programs) {
    const bool ok = e.make(cuprog::size::test)->check();
    std::printf("%s: %s\n", e.name, ok ? "GPU result matches the CPU reference" : "MISMATCH");
    ++(ok ? passed : failed);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
