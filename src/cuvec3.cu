#include "cuvec3.hpp"

namespace kelcuda {

void test_cudavect_logic1() {}

}  // namespace kelcuda
