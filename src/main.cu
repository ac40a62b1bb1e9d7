// The test executable: links the whole library and prints its banner. It
// makes no CUDA call, so it behaves the same with or without a device.
#include <cstdio>

#include "kelcu_cudafunctions.hpp"

int main(int, char**) {
  std::puts("DUVEROVO3: Cuda Library Tests.");
  return 0;
}
