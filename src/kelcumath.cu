#include "kelcumath.hpp"

namespace kelcuda {

void test_kelcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace kelcuda
