#include <cstdio>

#include "kelcu_comp64.hpp"

namespace kelcuda {
namespace cmp {

void test_cucomp64_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(sizeof(float) * 8));
  std::printf("sizeof double=%ld\n", static_cast<long>(sizeof(double) * 8));
  std::printf("sizeof complex64=%ld\n", static_cast<long>(sizeof(cucomp64) * 8));
  detail::print_arithmetic<cucomp64>();
}

}  // namespace cmp
}  // namespace kelcuda
