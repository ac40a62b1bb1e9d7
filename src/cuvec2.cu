#include "cuvec2.hpp"

namespace kelcuda {

void test_cuvec2_1() {}

}  // namespace kelcuda
