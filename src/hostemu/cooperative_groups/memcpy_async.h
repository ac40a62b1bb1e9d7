/// \file cooperative_groups/memcpy_async.h
/// cooperative_groups::memcpy_async as a plain copy: each thread of the
/// group copies its share at once, and wait(group) is the group's barrier,
/// after which every thread sees the whole copy.
#pragma once

#include <cstddef>
#include <cstring>

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <typename G>
void memcpy_async(const G& g, void* dst, const void* src, std::size_t bytes) {
  const unsigned long long n = g.num_threads(), r = g.thread_rank();
  const std::size_t per = static_cast<std::size_t>((bytes + n - 1) / n);
  const std::size_t begin = static_cast<std::size_t>(r) * per;
  if (begin < bytes)
    std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin,
                per < bytes - begin ? per : bytes - begin);
}
// The first min(dst_count, src_count) elements.
template <typename G, typename T>
void memcpy_async(const G& g, T* dst, std::size_t dst_count, const T* src, std::size_t src_count) {
  memcpy_async(g, static_cast<void*>(dst), static_cast<const void*>(src),
               (dst_count < src_count ? dst_count : src_count) * sizeof(T));
}

template <typename G>
void wait(const G& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  g.sync(file, line);
}
template <unsigned NumStages, typename G>
void wait_prior(const G& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  g.sync(file, line);
}

}  // namespace cooperative_groups
