#pragma once

#include "detail/kelcu_compimpl.hpp"

namespace kelcuda {
namespace cmp {

/// Double-precision complex number: re, then im.
using cucomp128 = cucomp_t<double>;
static_assert(sizeof(cucomp128) == 2 * sizeof(double) && std::is_standard_layout<cucomp128>::value,
              "cucomp128 is re then im and nothing else");
static_assert(std::is_trivially_copyable<cucomp128>::value && std::is_trivially_destructible<cucomp128>::value,
              "cucomp128 fits __constant__ and __shared__ memory and copies as bytes");

/// Prints the type widths and the arithmetic of 1 + 1i and 1 - 1i.
void test_cucomp128_1();

}  // namespace cmp
}  // namespace kelcuda
