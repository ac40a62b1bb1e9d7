/// \file cooperative_groups/scan.h
/// cooperative_groups::inclusive_scan and exclusive_scan over a tile or a
/// coalesced group, in rank order (plus by default; the operators are in
/// reduce.h). The exclusive scan gives rank 0 a value-initialised T.
#pragma once

#include <type_traits>
#include <utility>

#include "reduce.h"

namespace cooperative_groups {

template <typename G, typename V, typename Op>
auto inclusive_scan(const G& g, V&& value, Op&& op) -> typename std::decay<V>::type {
  using T = typename std::decay<V>::type;
  const unsigned n = static_cast<unsigned>(g.num_threads()), r = static_cast<unsigned>(g.thread_rank());
  T v = std::forward<V>(value);
  for (unsigned o = 1; o < n; o <<= 1) {
    const T below = g.shfl_up(v, o);
    if (r >= o) v = op(below, v);
  }
  return v;
}
template <typename G, typename V>
auto inclusive_scan(const G& g, V&& value) -> typename std::decay<V>::type {
  return inclusive_scan(g, std::forward<V>(value), plus<typename std::decay<V>::type>());
}

template <typename G, typename V, typename Op>
auto exclusive_scan(const G& g, V&& value, Op&& op) -> typename std::decay<V>::type {
  using T = typename std::decay<V>::type;
  const T inc = inclusive_scan(g, std::forward<V>(value), std::forward<Op>(op));
  const T below = g.shfl_up(inc, 1);
  return g.thread_rank() == 0 ? T() : below;
}
template <typename G, typename V>
auto exclusive_scan(const G& g, V&& value) -> typename std::decay<V>::type {
  return exclusive_scan(g, std::forward<V>(value), plus<typename std::decay<V>::type>());
}

}  // namespace cooperative_groups
