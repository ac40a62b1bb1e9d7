#pragma once

#include "detail/kelcu_vecimpl.hpp"

namespace kelcuda {

/// 3 components of int (division truncates toward zero): x, y, z.
using cuvec3i = cuvec3_t<int>;
static_assert(sizeof(cuvec3i) == 3 * sizeof(int) && std::is_standard_layout<cuvec3i>::value,
              "cuvec3i is 3 contiguous components");
static_assert(std::is_trivially_copyable<cuvec3i>::value && std::is_trivially_destructible<cuvec3i>::value,
              "cuvec3i fits __constant__ and __shared__ memory and copies as bytes");

}  // namespace kelcuda
