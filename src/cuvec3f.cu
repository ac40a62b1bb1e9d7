#include "cuvec3f.hpp"

namespace kelcuda {

void test_cudavectf_logic1() {}

}  // namespace kelcuda
