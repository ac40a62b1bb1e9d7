#include <cstdio>

#include "kelcu_comp128.hpp"

namespace kelcuda {
namespace cmp {

void test_cucomp128_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(sizeof(float) * 8));
  std::printf("sizeof double=%ld\n", static_cast<long>(sizeof(double) * 8));
  std::printf("sizeof complex=%ld\n", static_cast<long>(2 * sizeof(double) * 8));
  std::printf("sizeof cucomp128=%ld\n", static_cast<long>(sizeof(cucomp128) * 8));
  detail::print_arithmetic<cucomp128>();
}

}  // namespace cmp
}  // namespace kelcuda
