/// \file cooperative_groups.h
/// Cooperative groups on the host backend, built on the emulation's block
/// barriers and warp meetings: a group's collectives meet only its own
/// lanes, and misuse (a barrier reached from two places, a lane missing
/// from a collective, a read from a lane that left) is reported as the
/// same fault of __syncthreads or a warp operation would be.
///
/// Groups: thread_block (this_thread_block), thread_block_tile<N> of a
/// power of two up to 32 threads (tiled_partition<N>, also of a tile), the
/// dynamic tiled_partition(group, n) as a thread_group, coalesced_group
/// (coalesced_threads, binary_partition, labeled_partition) and
/// grid_group (this_grid, whose sync needs cudaLaunchCooperativeKernel).
/// The lanes of coalesced_threads() are those that reach that call of the
/// source together: the lanes of the warp that arrive before every lane is
/// there or no thread of the block can go on without them.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kelcu_hostemu.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {
// The lanes of the caller's warp that reached this call of the source
// together.
unsigned warp_coalesce(const char* file, int line);
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

namespace cooperative_groups {

namespace details {

inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
inline unsigned lane() { return block_rank() & 31u; }
inline unsigned lanes_below() { return (1u << lane()) - 1u; }
inline unsigned low_bits(unsigned n) { return n >= 32 ? 0xffffffffu : (1u << n) - 1u; }
// The lane of the member of rank `rank` in mask; 32 if there is none.
inline unsigned nth_lane(unsigned mask, unsigned rank) {
  for (; rank > 0 && mask != 0; --rank) mask &= mask - 1;
  return mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : 32u;
}
// The bits of a lane-indexed word at the members of mask, by rank.
inline unsigned pack(unsigned bits, unsigned mask) {
  unsigned r = 0, k = 0;
  for (unsigned m = mask; m != 0; m &= m - 1, ++k)
    if ((bits >> __builtin_ctz(m)) & 1u) r |= 1u << k;
  return r;
}
// move(word) applied to v in words of up to 8 bytes: a shuffle of any
// trivially copyable type.
template <typename T, typename F>
T by_words(const T& v, F&& move) {
  static_assert(std::is_trivially_copyable<T>::value, "groups move trivially copyable values");
  if constexpr (sizeof(T) <= 8) {
    return move(v);
  } else {
    unsigned long long w[(sizeof(T) + 7) / 8] = {};
    std::memcpy(w, &v, sizeof(T));
    for (unsigned long long& x : w) x = move(x);
    T r = v;
    std::memcpy(static_cast<void*>(&r), w, sizeof(T));
    return r;
  }
}

// The lanes of mask taking part whose value equals the caller's.
template <typename T>
unsigned match_lanes(unsigned mask, T v) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8, "match moves values of up to 8 bytes");
  const unsigned members = __ballot_sync(mask, 1);
  unsigned r = 0;
  for (unsigned m = members; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const T o = __shfl_sync(mask, v, l);
    if (std::memcmp(&o, &v, sizeof(T)) == 0) r |= 1u << l;
  }
  return r;
}
struct access;

}  // namespace details

/// Any group: sync, thread_rank, size.
class thread_group {
 public:
  void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    switch (kind_) {
      case k_block: __syncthreads(file, line); break;
      case k_grid: kelcuda::hostemu::detail::grid_sync(file, line); break;
      default: __syncwarp(mask_);
    }
  }
  unsigned long long size() const {
    switch (kind_) {
      case k_block: return details::block_threads();
      case k_grid: return 1ull * gridDim.x * gridDim.y * gridDim.z * details::block_threads();
      case k_tile: return tile_;
      default: return static_cast<unsigned>(__builtin_popcount(mask_));
    }
  }
  unsigned long long num_threads() const { return size(); }
  unsigned long long thread_rank() const {
    switch (kind_) {
      case k_block: return details::block_rank();
      case k_grid:
        return (blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z)) *
                   details::block_threads() +
               details::block_rank();
      case k_tile: return details::lane() & (tile_ - 1);
      default: return static_cast<unsigned>(__builtin_popcount(mask_ & details::lanes_below()));
    }
  }

 protected:
  enum kind_t : unsigned char { k_block, k_tile, k_coalesced, k_grid };
  thread_group(kind_t kind, unsigned mask, unsigned tile) : kind_(kind), mask_(mask), tile_(tile) {}
  // The lanes of a tile of n threads around the caller's.
  static unsigned tile_mask(unsigned n) { return details::low_bits(n) << (details::lane() & ~(n - 1)); }

  kind_t kind_;
  unsigned mask_;  // the warp's lanes of a tile or coalesced group
  unsigned tile_;  // a tile's threads
  friend struct details::access;
};

/// The threads of the running block.
class thread_block : public thread_group {
 public:
  void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const { __syncthreads(file, line); }
  unsigned thread_rank() const { return details::block_rank(); }
  unsigned size() const { return details::block_threads(); }
  unsigned num_threads() const { return details::block_threads(); }
  dim3 group_index() const { return dim3(blockIdx); }
  dim3 thread_index() const { return dim3(threadIdx); }
  dim3 dim_threads() const { return blockDim; }
  dim3 group_dim() const { return blockDim; }

 protected:
  thread_block() : thread_group(k_block, 0, 0) {}
  friend struct details::access;
};

namespace details {

// What every tile of N threads can do, whatever its parent.
template <unsigned N>
class tile_ops : public thread_group {
  static_assert(N >= 1 && N <= 32 && (N & (N - 1)) == 0, "a tile has a power of two of threads, at most 32");

 public:
  void sync(const char* = __builtin_FILE(), int = __builtin_LINE()) const { __syncwarp(mask_); }
  unsigned thread_rank() const { return details::lane() & (N - 1); }
  static constexpr unsigned size() { return N; }
  static constexpr unsigned num_threads() { return N; }
  unsigned meta_group_rank() const { return meta_rank_; }
  unsigned meta_group_size() const { return meta_size_; }

  template <typename T>
  T shfl(T v, int src_rank) const {
    return details::by_words(v, [&](auto x) { return __shfl_sync(mask_, x, src_rank, N); });
  }
  template <typename T>
  T shfl_up(T v, unsigned delta) const {
    return details::by_words(v, [&](auto x) { return __shfl_up_sync(mask_, x, delta, N); });
  }
  template <typename T>
  T shfl_down(T v, unsigned delta) const {
    return details::by_words(v, [&](auto x) { return __shfl_down_sync(mask_, x, delta, N); });
  }
  template <typename T>
  T shfl_xor(T v, int lane_mask) const {
    return details::by_words(v, [&](auto x) { return __shfl_xor_sync(mask_, x, lane_mask, N); });
  }
  int any(int predicate) const { return __any_sync(mask_, predicate); }
  int all(int predicate) const { return __all_sync(mask_, predicate); }
  // By rank in the tile.
  unsigned ballot(int predicate) const { return (__ballot_sync(mask_, predicate) >> base()) & details::low_bits(N); }
  template <typename T>
  unsigned match_any(T v) const {
    return details::match_lanes(mask_, v) >> base();
  }
  template <typename T>
  unsigned match_all(T v, int& pred) const {
    const unsigned members = __ballot_sync(mask_, 1);
    const unsigned same = details::match_lanes(mask_, v);
    pred = same == members;
    return pred ? (members >> base()) & details::low_bits(N) : 0u;
  }

 protected:
  tile_ops(unsigned meta_rank, unsigned meta_size)
      : thread_group(k_tile, tile_mask(N), N), meta_rank_(meta_rank), meta_size_(meta_size) {}
  static unsigned base() { return details::lane() & ~(N - 1); }

  unsigned meta_rank_, meta_size_;
  friend struct details::access;
};

}  // namespace details

/// A tile of N threads of one warp (N a power of two up to 32).
template <unsigned N, typename Parent = void>
class thread_block_tile : public details::tile_ops<N> {
 public:
  // A tile made from a known parent is a tile of any parent.
  template <typename P>
  thread_block_tile(const thread_block_tile<N, P>& t) : details::tile_ops<N>(t) {}

 protected:
  thread_block_tile(unsigned meta_rank, unsigned meta_size) : details::tile_ops<N>(meta_rank, meta_size) {}
  friend struct details::access;
};

/// Lanes of one warp that run together, ranked in lane order.
class coalesced_group : public thread_group {
 public:
  void sync(const char* = __builtin_FILE(), int = __builtin_LINE()) const { __syncwarp(mask_); }
  unsigned thread_rank() const { return static_cast<unsigned>(__builtin_popcount(mask_ & details::lanes_below())); }
  unsigned size() const { return static_cast<unsigned>(__builtin_popcount(mask_)); }
  unsigned num_threads() const { return size(); }
  unsigned meta_group_rank() const { return meta_rank_; }
  unsigned meta_group_size() const { return meta_size_; }

  template <typename T>
  T shfl(T v, unsigned src_rank) const {
    return from_lane(v, details::nth_lane(mask_, src_rank));
  }
  // A source rank outside the group gives the caller's own value.
  template <typename T>
  T shfl_up(T v, unsigned delta) const {
    const unsigned r = thread_rank();
    return from_lane(v, r >= delta ? details::nth_lane(mask_, r - delta) : details::lane());
  }
  template <typename T>
  T shfl_down(T v, unsigned delta) const {
    const unsigned r = thread_rank();
    return from_lane(v, r + delta < size() ? details::nth_lane(mask_, r + delta) : details::lane());
  }
  int any(int predicate) const { return __any_sync(mask_, predicate); }
  int all(int predicate) const { return __all_sync(mask_, predicate); }
  unsigned ballot(int predicate) const { return details::pack(__ballot_sync(mask_, predicate), mask_); }
  template <typename T>
  unsigned match_any(T v) const {
    return details::pack(details::match_lanes(mask_, v), mask_);
  }
  template <typename T>
  unsigned match_all(T v, int& pred) const {
    const unsigned members = __ballot_sync(mask_, 1);
    pred = details::match_lanes(mask_, v) == members;
    return pred ? details::pack(members, mask_) : 0u;
  }

 protected:
  coalesced_group(unsigned mask, unsigned meta_rank, unsigned meta_size)
      : thread_group(k_coalesced, mask, 0), meta_rank_(meta_rank), meta_size_(meta_size) {}
  template <typename T>
  T from_lane(T v, unsigned lane) const {
    return details::by_words(v, [&](auto x) { return __shfl_sync(mask_, x, static_cast<int>(lane)); });
  }

  unsigned meta_rank_, meta_size_;
  friend struct details::access;
};

/// All threads of the grid; sync() needs a launch by
/// cudaLaunchCooperativeKernel (elsewhere it is a reported fault).
class grid_group : public thread_group {
 public:
  void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    kelcuda::hostemu::detail::grid_sync(file, line);
  }
  bool is_valid() const { return kelcuda::hostemu::detail::grid_cooperative(); }
  unsigned long long num_blocks() const { return 1ull * gridDim.x * gridDim.y * gridDim.z; }
  unsigned long long block_rank() const {
    return blockIdx.x + 1ull * gridDim.x * (blockIdx.y + 1ull * gridDim.y * blockIdx.z);
  }
  dim3 block_index() const { return dim3(blockIdx); }
  dim3 dim_blocks() const { return gridDim; }
  dim3 group_dim() const { return gridDim; }

 protected:
  grid_group() : thread_group(k_grid, 0, 0) {}
  friend struct details::access;
};

namespace details {
struct access {
  static unsigned mask(const thread_group& g) { return g.mask_; }
  template <typename G, typename... A>
  static G make(A... a) {
    return G(a...);
  }
  static thread_group tile(const thread_group& parent, unsigned n) {
    if (parent.kind_ != thread_group::k_coalesced)
      return thread_group(thread_group::k_tile, thread_group::tile_mask(n), n);
    // A coalesced group's tiles are runs of n ranks.
    const unsigned first = static_cast<unsigned>(parent.thread_rank()) / n * n;
    unsigned m = 0;
    for (unsigned r = first; r < first + n; ++r) {
      const unsigned l = nth_lane(parent.mask_, r);
      if (l < 32) m |= 1u << l;
    }
    return thread_group(thread_group::k_coalesced, m, 0);
  }
};
// The lanes of g that take part in a collective.
inline unsigned members(const thread_group& g) { return __ballot_sync(access::mask(g), 1); }
}  // namespace details

inline thread_block this_thread_block() { return details::access::make<thread_block>(); }
inline grid_group this_grid() { return details::access::make<grid_group>(); }
inline coalesced_group coalesced_threads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return details::access::make<coalesced_group>(kelcuda::hostemu::detail::warp_coalesce(file, line), 0u, 1u);
}

template <unsigned N>
thread_block_tile<N, thread_block> tiled_partition(const thread_block& g) {
  return details::access::make<thread_block_tile<N, thread_block>>(g.thread_rank() / N, (g.size() + N - 1) / N);
}
template <unsigned N, unsigned M, typename P>
thread_block_tile<N, thread_block_tile<M, P>> tiled_partition(const thread_block_tile<M, P>& g) {
  static_assert(N <= M, "a tile of a tile is no larger than it");
  return details::access::make<thread_block_tile<N, thread_block_tile<M, P>>>(g.thread_rank() / N, M / N);
}
/// Tiles of n threads (a power of two up to 32) of a block, a tile or a
/// coalesced group (runs of n ranks, the last one maybe shorter).
inline thread_group tiled_partition(const thread_group& parent, unsigned n) { return details::access::tile(parent, n); }

/// The lanes of g whose pred is the same as the caller's.
template <typename G>
coalesced_group binary_partition(const G& g, bool pred) {
  const unsigned m = details::access::mask(g);
  const unsigned yes = __ballot_sync(m, pred);
  const unsigned all = details::members(g);
  return details::access::make<coalesced_group>(pred ? yes : all & ~yes, pred ? 1u : 0u, 2u);
}
/// The lanes of g whose label is the same as the caller's.
template <typename G, typename Label>
coalesced_group labeled_partition(const G& g, Label label) {
  return details::access::make<coalesced_group>(details::match_lanes(details::access::mask(g), label), 0u, 1u);
}

template <typename G>
void sync(const G& g, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  g.sync(file, line);
}

}  // namespace cooperative_groups
