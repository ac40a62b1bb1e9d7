/// \file cooperative_groups/reduce.h
/// cooperative_groups::reduce over a tile or a coalesced group, and the
/// operators it takes. Every thread of the group gets the same value: the
/// operands are combined in rank order (a tree over ranks), so the result
/// does not depend on the thread that asks.
#pragma once

#include <type_traits>
#include <utility>

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <typename T>
struct plus {
  T operator()(const T& a, const T& b) const { return a + b; }
};
template <typename T>
struct less {
  T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <typename T>
struct greater {
  T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <typename T>
struct bit_and {
  T operator()(const T& a, const T& b) const { return a & b; }
};
template <typename T>
struct bit_or {
  T operator()(const T& a, const T& b) const { return a | b; }
};
template <typename T>
struct bit_xor {
  T operator()(const T& a, const T& b) const { return a ^ b; }
};

template <typename G, typename V, typename Op>
auto reduce(const G& g, V&& value, Op&& op) -> typename std::decay<V>::type {
  using T = typename std::decay<V>::type;
  const unsigned n = static_cast<unsigned>(g.num_threads()), r = static_cast<unsigned>(g.thread_rank());
  T v = std::forward<V>(value);
  // After the step of width o, rank r holds the ranks r .. r + 2o - 1.
  for (unsigned o = 1; o < n; o <<= 1) {
    const T other = g.shfl_down(v, o);
    if (r + o < n) v = op(v, other);
  }
  return g.shfl(v, 0);
}

}  // namespace cooperative_groups
