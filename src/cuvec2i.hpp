#pragma once

#include "detail/kelcu_vecimpl.hpp"

namespace kelcuda {

/// 2 components of int (division truncates toward zero): x, y.
using cuvec2i = cuvec2_t<int>;
static_assert(sizeof(cuvec2i) == 2 * sizeof(int) && std::is_standard_layout<cuvec2i>::value,
              "cuvec2i is 2 contiguous components");
static_assert(std::is_trivially_copyable<cuvec2i>::value && std::is_trivially_destructible<cuvec2i>::value,
              "cuvec2i fits __constant__ and __shared__ memory and copies as bytes");

}  // namespace kelcuda
