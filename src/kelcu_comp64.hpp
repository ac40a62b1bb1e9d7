#pragma once

#include "detail/kelcu_compimpl.hpp"

namespace kelcuda {
namespace cmp {

/// Single-precision complex number: re, then im.
using cucomp64 = cucomp_t<float>;
static_assert(sizeof(cucomp64) == 2 * sizeof(float) && std::is_standard_layout<cucomp64>::value,
              "cucomp64 is re then im and nothing else");
static_assert(std::is_trivially_copyable<cucomp64>::value && std::is_trivially_destructible<cucomp64>::value,
              "cucomp64 fits __constant__ and __shared__ memory and copies as bytes");

/// Prints the type widths and the arithmetic of 1 + 1i and 1 - 1i.
void test_cucomp64_1();

}  // namespace cmp
}  // namespace kelcuda
