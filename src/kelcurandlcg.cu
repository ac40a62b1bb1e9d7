#include "kelcurandlcg.hpp"

namespace kelcuda {
namespace random {
namespace lcg {

void test_dprg32() {}
void test_dprg64() {}

}  // namespace lcg
}  // namespace random
}  // namespace kelcuda
