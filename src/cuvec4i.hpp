#pragma once

#include "detail/kelcu_vecimpl.hpp"

namespace kelcuda {

/// 4 components of int (division truncates toward zero): x, y, z, w.
using cuvec4i = cuvec4_t<int>;
static_assert(sizeof(cuvec4i) == 4 * sizeof(int) && std::is_standard_layout<cuvec4i>::value,
              "cuvec4i is 4 contiguous components");
static_assert(std::is_trivially_copyable<cuvec4i>::value && std::is_trivially_destructible<cuvec4i>::value,
              "cuvec4i fits __constant__ and __shared__ memory and copies as bytes");

}  // namespace kelcuda
