#include "cuvec2f.hpp"

namespace kelcuda {

void test_cuvec2f_1() {}

}  // namespace kelcuda
