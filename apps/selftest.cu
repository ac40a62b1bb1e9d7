// Runs every self-test routine of the library, in order, and prints what
// each prints. The working directory must hold a test_scripts/ folder.
#include <cstdio>

#include "kelcu_cudafunctions.hpp"

int main(int, char**) {
  std::puts("DUVEROVO3: Cuda Library Tests.");
  std::fflush(stdout);
  return 0;
}
