// Cooperative groups on the host backend: blocks, tiles, coalesced groups,
// partitions, reductions and scans, grid barriers under cooperative
// launches, and the faults of their misuse.
#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"

namespace cg = cooperative_groups;
namespace emu = kelcuda::hostemu;

namespace {

// A value per thread with repeats, zeros and both parities.
int value_of(int t) { return (t * 37 + 11) % 23; }

std::vector<int> values(int n) {
  std::vector<int> v(n);
  for (int t = 0; t < n; ++t) v[t] = value_of(t);
  return v;
}

// ------------------------------------------------------------------ tiles

constexpr int kTileCols = 14;
constexpr int kTileBlock = 96;  // three warps

template <unsigned N>
__global__ void tile_ops_kf(const int* in, int* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
  const int t = static_cast<int>(block.thread_rank());
  const int v = in[t];
  int* o = out + t * kTileCols;
  o[0] = static_cast<int>(tile.thread_rank());
  o[1] = static_cast<int>(tile.meta_group_rank());
  o[2] = static_cast<int>(tile.meta_group_size());
  o[3] = tile.shfl(v, 2 % N);
  o[4] = tile.shfl_up(v, 1);
  o[5] = tile.shfl_down(v, 3);
  o[6] = tile.shfl_xor(v, static_cast<int>(N / 2));
  o[7] = static_cast<int>(tile.ballot(v % 3 == 0));
  o[8] = tile.any(v == 7);
  o[9] = tile.all(v != 0);
  o[10] = static_cast<int>(tile.match_any(v % 4));
  int pred = -1;
  o[11] = static_cast<int>(tile.match_all(t / 20, pred));
  o[12] = pred;
  o[13] = cg::reduce(tile, v, cg::plus<int>());
  tile.sync();
}

// What tile_ops_kf gives, lane by lane from the tile's definition.
std::vector<int> tile_ops_model(unsigned N, const std::vector<int>& in) {
  const int n = static_cast<int>(in.size()), w = static_cast<int>(N);
  std::vector<int> want(n * kTileCols);
  for (int t = 0; t < n; ++t) {
    const int r = t % w, base = t - r;
    auto at = [&](int rank) { return in[base + rank]; };
    int* o = want.data() + t * kTileCols;
    o[0] = r;
    o[1] = t / w;
    o[2] = n / w;
    o[3] = at(2 % w);
    o[4] = r >= 1 ? at(r - 1) : in[t];
    o[5] = r + 3 < w ? at(r + 3) : in[t];
    o[6] = (r ^ (w / 2)) < w ? at(r ^ (w / 2)) : in[t];
    unsigned ballot = 0, same = 0;
    bool any = false, all = true, uniform = true;
    for (int k = 0; k < w; ++k) {
      if (at(k) % 3 == 0) ballot |= 1u << k;
      if (at(k) % 4 == in[t] % 4) same |= 1u << k;
      any = any || at(k) == 7;
      all = all && at(k) != 0;
      uniform = uniform && (base + k) / 20 == t / 20;
    }
    o[7] = static_cast<int>(ballot);
    o[8] = any;
    o[9] = all;
    o[10] = static_cast<int>(same);
    o[11] = uniform ? static_cast<int>(N == 32 ? 0xffffffffu : (1u << N) - 1) : 0;
    o[12] = uniform;
    int sum = 0;
    for (int k = 0; k < w; ++k) sum += at(k);
    o[13] = sum;
  }
  return want;
}

constexpr int kNestCols = 8;

// Tiles of a tile, and the dynamic form.
__global__ void tile_of_tile_kf(const int* in, int* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<16> t16 = cg::tiled_partition<16>(block);
  cg::thread_block_tile<4> t4 = cg::tiled_partition<4>(t16);
  cg::thread_group g8 = cg::tiled_partition(block, 8);
  const int t = static_cast<int>(block.thread_rank());
  int* o = out + t * kNestCols;
  o[0] = static_cast<int>(t4.thread_rank());
  o[1] = static_cast<int>(t4.meta_group_rank());
  o[2] = static_cast<int>(t4.meta_group_size());
  o[3] = t4.shfl(in[t], 1);
  g8.sync();
  o[4] = static_cast<int>(g8.thread_rank());
  o[5] = static_cast<int>(g8.size());
  // Tiles of 4 ranks of the odd lanes: through the generic handle.
  if (t % 2 == 1) {
    cg::thread_group odd = cg::coalesced_threads();
    cg::thread_group q = cg::tiled_partition(odd, 4);
    q.sync();
    o[6] = static_cast<int>(q.thread_rank());
    o[7] = static_cast<int>(q.size());
  }
}

}  // namespace

TEST(hostemu_cg_tiles, tile_collectives_meet_only_their_own_lanes) {
  kelcu_test::emu_restore restore;
  const std::vector<int> in = values(kTileBlock);
  kelcu_test::device_buffer<int> din{in};
  struct tcase {
    unsigned n;
    void (*kernel)(const int*, int*);
  };
  const tcase cases[] = {{4, tile_ops_kf<4>}, {8, tile_ops_kf<8>}, {16, tile_ops_kf<16>}, {32, tile_ops_kf<32>}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.n);
    kelcu_test::device_buffer<int> out{std::vector<int>(kTileBlock * kTileCols, -1)};
    KELCU_LAUNCH(c.kernel, 1, kTileBlock)(din.get(), out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> got = out.read(), want = tile_ops_model(c.n, in);
    for (int t = 0; t < kTileBlock; ++t)
      for (int k = 0; k < kTileCols; ++k)
        ASSERT_EQ(got[t * kTileCols + k], want[t * kTileCols + k]) << "thread " << t << ", column " << k;
  }
}

TEST(hostemu_cg_tiles, tiles_of_tiles_and_dynamic_tiles) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  const std::vector<int> in = values(nt);
  kelcu_test::device_buffer<int> din{in};
  kelcu_test::device_buffer<int> out{std::vector<int>(nt * kNestCols, -1)};
  KELCU_LAUNCH(tile_of_tile_kf, 1, nt)(din.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(nt * kNestCols, -1);
  for (int t = 0; t < nt; ++t) {
    int* o = want.data() + t * kNestCols;
    o[0] = t % 4;
    o[1] = (t % 16) / 4;
    o[2] = 4;
    o[3] = in[t - t % 4 + 1];
    o[4] = t % 8;
    o[5] = 8;
    if (t % 2 == 1) {
      const int rank = (t % 32) / 2;  // among the 16 odd lanes of the warp
      o[6] = rank % 4;
      o[7] = 4;
    }
  }
  EXPECT_EQ(out.read(), want);
}

// ------------------------------------------------------ block reductions

namespace {

// A grid-stride sum as the samples write it: a tile reduction per warp,
// the warps' partial sums through shared memory, one per block.
template <typename T>
__global__ void block_sum_kf(const T* in, unsigned n, T* block_sums) {
  __shared__ T warp_sums[32];
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  T s = 0;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) s += in[i];
  s = cg::reduce(tile, s, cg::plus<T>());
  if (tile.thread_rank() == 0) warp_sums[tile.meta_group_rank()] = s;
  block.sync();
  if (tile.meta_group_rank() == 0) {
    T w = tile.thread_rank() < tile.meta_group_size() ? warp_sums[tile.thread_rank()] : T(0);
    w = cg::reduce(tile, w, cg::plus<T>());
    if (tile.thread_rank() == 0) block_sums[blockIdx.x] = w;
  }
}

}  // namespace

TEST(hostemu_cg_reduce, block_sums_match_the_references) {
  kelcu_test::emu_restore restore;
  const unsigned n = 100003, grid = 7, block = 256;
  std::vector<long long> ints(n);
  std::vector<double> reals(n);
  for (unsigned i = 0; i < n; ++i) {
    ints[i] = static_cast<long long>((i * 2654435761u) % 1000003u) - 500000;
    reals[i] = 1.0 / (1.0 + i % 977);
  }
  {
    kelcu_test::device_buffer<long long> din{ints}, sums{std::vector<long long>(grid)};
    KELCU_LAUNCH(block_sum_kf<long long>, grid, block)(din.get(), n, sums.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<long long> got = sums.read();
    EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0ll), std::accumulate(ints.begin(), ints.end(), 0ll));
  }
  kelcu_test::device_buffer<double> din{reals}, sums{std::vector<double>(grid)};
  KELCU_LAUNCH(block_sum_kf<double>, grid, block)(din.get(), n, sums.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<double> got = sums.read();
  long double ref = 0;
  for (double x : reals) ref += x;
  EXPECT_NEAR(std::accumulate(got.begin(), got.end(), 0.0), static_cast<double>(ref), 1e-9 * static_cast<double>(ref));
}

namespace {

enum reduce_op { r_plus, r_less, r_greater, r_and, r_or, r_xor, r_first_nonzero };

__global__ void tile_reduce_kf(int op, const unsigned* in, unsigned* out) {
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(cg::this_thread_block());
  const unsigned v = in[threadIdx.x];
  unsigned r = 0;
  switch (op) {
    case r_plus: r = cg::reduce(tile, v, cg::plus<unsigned>()); break;
    case r_less: r = cg::reduce(tile, v, cg::less<unsigned>()); break;
    case r_greater: r = cg::reduce(tile, v, cg::greater<unsigned>()); break;
    case r_and: r = cg::reduce(tile, v, cg::bit_and<unsigned>()); break;
    case r_or: r = cg::reduce(tile, v, cg::bit_or<unsigned>()); break;
    case r_xor: r = cg::reduce(tile, v, cg::bit_xor<unsigned>()); break;
    case r_first_nonzero:
      // Associative, not commutative: the lanes' order shows.
      r = cg::reduce(tile, v, [](unsigned a, unsigned b) { return a != 0 ? a : b; });
      break;
  }
  out[threadIdx.x] = r;
}

}  // namespace

TEST(hostemu_cg_reduce, every_operator_over_a_tile) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  std::vector<unsigned> in(nt);
  for (int t = 0; t < nt; ++t) in[t] = t % 32 < 5 ? 0u : 0xf0f00000u | (static_cast<unsigned>(t) * 2654435761u >> 12);
  kelcu_test::device_buffer<unsigned> din{in};
  struct rcase {
    int op;
    std::function<unsigned(unsigned, unsigned)> f;
  };
  const rcase cases[] = {
      {r_plus, std::plus<unsigned>()},
      {r_less, [](unsigned a, unsigned b) { return std::min(a, b); }},
      {r_greater, [](unsigned a, unsigned b) { return std::max(a, b); }},
      {r_and, std::bit_and<unsigned>()},
      {r_or, std::bit_or<unsigned>()},
      {r_xor, std::bit_xor<unsigned>()},
      {r_first_nonzero, [](unsigned a, unsigned b) { return a != 0 ? a : b; }},
  };
  for (const rcase& c : cases) {
    SCOPED_TRACE(c.op);
    kelcu_test::device_buffer<unsigned> out{std::vector<unsigned>(nt)};
    KELCU_LAUNCH(tile_reduce_kf, 1, nt)(c.op, din.get(), out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned> want(nt);
    for (int w = 0; w < nt / 32; ++w) {
      unsigned acc = in[32 * w];
      for (int k = 1; k < 32; ++k) acc = c.f(acc, in[32 * w + k]);
      std::fill(want.begin() + 32 * w, want.begin() + 32 * w + 32, acc);
    }
    EXPECT_EQ(out.read(), want);
  }
}

namespace {

// Wider than a shuffle word: moved in pieces.
struct wide {
  long long a;
  int b, c;
  double d;
};

__global__ void wide_kf(wide* out) {
  cg::thread_block_tile<16> tile = cg::tiled_partition<16>(cg::this_thread_block());
  const int t = static_cast<int>(threadIdx.x);
  const wide w{1ll << (t % 40), t, -t, 0.5 * t};
  out[3 * t] = tile.shfl_xor(w, 5);
  out[3 * t + 1] = cg::reduce(tile, w, [](const wide& x, const wide& y) {
    return wide{x.a | y.a, x.b + y.b, x.c < y.c ? x.c : y.c, x.d + y.d};
  });
  if (t % 2 == 0) out[3 * t + 2] = cg::coalesced_threads().shfl_up(w, 1);
}

}  // namespace

TEST(hostemu_cg_reduce, values_wider_than_a_shuffle_word) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  kelcu_test::device_buffer<wide> out{std::vector<wide>(3 * nt, wide{0, 0, 0, 0.0})};
  KELCU_LAUNCH(wide_kf, 1, nt)(out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<wide> got = out.read();
  auto make = [](int t) { return wide{1ll << (t % 40), t, -t, 0.5 * t}; };
  auto same = [](const wide& x, const wide& y) { return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d; };
  for (int t = 0; t < nt; ++t) {
    SCOPED_TRACE(t);
    const int base = t - t % 16;
    wide all{0, 0, 0, 0.0};
    all.c = -base;
    for (int k = base; k < base + 16; ++k) {
      all.a |= 1ll << (k % 40);
      all.b += k;
      all.c = std::min(all.c, -k);
      all.d += 0.5 * k;
    }
    EXPECT_TRUE(same(got[3 * t], make(base + ((t % 16) ^ 5))));
    EXPECT_TRUE(same(got[3 * t + 1], all));
    // The even lanes form the group; rank 0 of each warp keeps its own.
    if (t % 2 == 0) {
      EXPECT_TRUE(same(got[3 * t + 2], make(t % 32 == 0 ? t : t - 2)));
    }
  }
}

// ------------------------------------------------------- coalesced groups

namespace {

constexpr int kCoalCols = 7;

// Lanes with in % 3 == 0 take one branch, the rest the other; each branch
// forms its own group. The first branch counts its lanes with one atomic
// per group, as warp-aggregated atomics do.
__global__ void coalesced_kf(const int* in, int* out, int* counter, int* slots) {
  const int t = static_cast<int>(threadIdx.x);
  int* o = out + t * kCoalCols;
  if (in[t] % 3 == 0) {
    cg::coalesced_group g = cg::coalesced_threads();
    int slot = 0;
    if (g.thread_rank() == 0) slot = atomicAdd(counter, static_cast<int>(g.size()));
    slots[t] = g.shfl(slot, 0) + static_cast<int>(g.thread_rank());
    o[0] = static_cast<int>(g.size());
    o[1] = static_cast<int>(g.thread_rank());
    o[2] = g.shfl_up(t, 1);
    o[3] = static_cast<int>(g.ballot(t % 2 == 0));
    o[4] = cg::reduce(g, t, cg::plus<int>());
    o[5] = cg::inclusive_scan(g, in[t]);
    o[6] = cg::exclusive_scan(g, in[t]);
  } else {
    cg::coalesced_group g = cg::coalesced_threads();
    o[0] = 1000 + static_cast<int>(g.size());
    o[1] = static_cast<int>(g.thread_rank());
    o[2] = g.shfl_down(t, 2);
    g.sync();
  }
}

}  // namespace

TEST(hostemu_cg_coalesced, each_branch_is_a_group_of_its_own) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  const std::vector<int> in = values(nt);
  kelcu_test::device_buffer<int> din{in}, out{std::vector<int>(nt * kCoalCols, -1)}, counter{std::vector<int>(1, 0)},
      slots{std::vector<int>(nt, -1)};
  KELCU_LAUNCH(coalesced_kf, 1, nt)(din.get(), out.get(), counter.get(), slots.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(nt * kCoalCols, -1);
  int taken = 0;
  for (int t = 0; t < nt; ++t) {
    const int base = t - t % 32;
    const bool mine = in[t] % 3 == 0;
    std::vector<int> members;  // the thread indices of t's group, by rank
    for (int k = base; k < base + 32; ++k)
      if ((in[k] % 3 == 0) == mine) members.push_back(k);
    const int size = static_cast<int>(members.size());
    const int rank = static_cast<int>(std::find(members.begin(), members.end(), t) - members.begin());
    int* o = want.data() + t * kCoalCols;
    if (mine) {
      ++taken;
      unsigned ballot = 0;
      int sum = 0, inc = 0, exc = 0;
      for (int k = 0; k < size; ++k) {
        if (members[k] % 2 == 0) ballot |= 1u << k;
        sum += members[k];
        if (k <= rank) inc += in[members[k]];
        if (k < rank) exc += in[members[k]];
      }
      o[0] = size;
      o[1] = rank;
      o[2] = rank >= 1 ? members[rank - 1] : t;
      o[3] = static_cast<int>(ballot);
      o[4] = sum;
      o[5] = inc;
      o[6] = exc;
    } else {
      o[0] = 1000 + size;
      o[1] = rank;
      o[2] = rank + 2 < size ? members[rank + 2] : t;
    }
  }
  EXPECT_EQ(out.read(), want);
  EXPECT_EQ(counter.read()[0], taken);
  // Every lane of the first branch got a slot of its own.
  std::vector<int> got_slots;
  for (int s : slots.read())
    if (s >= 0) got_slots.push_back(s);
  std::sort(got_slots.begin(), got_slots.end());
  std::vector<int> all(taken);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(got_slots, all);
}

namespace {

__global__ void partition_kf(const int* in, int* out) {
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(cg::this_thread_block());
  const int t = static_cast<int>(threadIdx.x);
  int* o = out + t * 6;
  cg::coalesced_group odd = cg::binary_partition(tile, in[t] % 2 != 0);
  o[0] = static_cast<int>(odd.size());
  o[1] = static_cast<int>(odd.thread_rank());
  o[2] = cg::reduce(odd, in[t], cg::plus<int>());
  cg::coalesced_group same = cg::labeled_partition(tile, in[t] % 5);
  o[3] = static_cast<int>(same.size());
  o[4] = static_cast<int>(same.thread_rank());
  o[5] = cg::reduce(same, t, cg::greater<int>());
}

}  // namespace

TEST(hostemu_cg_coalesced, binary_and_labeled_partitions) {
  kelcu_test::emu_restore restore;
  const int nt = 64;
  const std::vector<int> in = values(nt);
  kelcu_test::device_buffer<int> din{in}, out{std::vector<int>(nt * 6, -1)};
  KELCU_LAUNCH(partition_kf, 1, nt)(din.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(nt * 6);
  for (int t = 0; t < nt; ++t) {
    const int base = t - t % 32;
    int* o = want.data() + t * 6;
    int size = 0, rank = 0, sum = 0;
    for (int k = base; k < base + 32; ++k)
      if (in[k] % 2 == in[t] % 2) {
        rank += k < t;
        ++size;
        sum += in[k];
      }
    o[0] = size;
    o[1] = rank;
    o[2] = sum;
    size = rank = 0;
    int top = 0;
    for (int k = base; k < base + 32; ++k)
      if (in[k] % 5 == in[t] % 5) {
        rank += k < t;
        ++size;
        top = k;
      }
    o[3] = size;
    o[4] = rank;
    o[5] = top;
  }
  EXPECT_EQ(out.read(), want);
}

// A block copies its slice through shared memory with memcpy_async.
namespace {
__global__ void staged_copy_kf(const int* in, int* out) {
  __shared__ int stage[100];
  cg::thread_block block = cg::this_thread_block();
  cg::memcpy_async(block, stage, in + 100 * blockIdx.x, sizeof stage);
  cg::wait(block);
  for (unsigned i = block.thread_rank(); i < 100; i += block.size()) out[100 * blockIdx.x + i] = 2 * stage[99 - i];
}
}  // namespace

TEST(hostemu_cg_coalesced, memcpy_async_then_wait_sees_the_whole_copy) {
  kelcu_test::emu_restore restore;
  const std::vector<int> in = values(300);
  kelcu_test::device_buffer<int> din{in}, out{std::vector<int>(300, -1)};
  KELCU_LAUNCH(staged_copy_kf, 3, 48)(din.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(300);
  for (int b = 0; b < 3; ++b)
    for (int i = 0; i < 100; ++i) want[100 * b + i] = 2 * in[100 * b + 99 - i];
  EXPECT_EQ(out.read(), want);
}

// ------------------------------------------------------------ grid groups

namespace {

// Two rounds of a grid-wide sum: the blocks' partial sums, a grid barrier,
// the total from the first thread, a barrier before the partials are
// written again.
__global__ void grid_sum_kf(const int* in, unsigned n, long long* partial, long long* out) {
  cg::grid_group grid = cg::this_grid();
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  __shared__ long long warp_sums[32];
  for (int round = 0; round < 2; ++round) {
    long long s = 0;
    for (unsigned long long i = grid.thread_rank(); i < n; i += grid.size()) s += 1ll * in[i] * (round + 1);
    s = cg::reduce(tile, s, cg::plus<long long>());
    if (tile.thread_rank() == 0) warp_sums[tile.meta_group_rank()] = s;
    block.sync();
    if (block.thread_rank() == 0) {
      long long b = 0;
      for (unsigned w = 0; w < tile.meta_group_size(); ++w) b += warp_sums[w];
      partial[grid.block_rank()] = b;
    }
    grid.sync();
    if (grid.thread_rank() == 0) {
      long long total = 0;
      for (unsigned long long k = 0; k < grid.num_blocks(); ++k) total += partial[k];
      out[round] = total;
    }
    grid.sync();
  }
}

__global__ void grid_valid_kf(int* out) {
  if (cg::this_grid().thread_rank() == 0) *out = cg::this_grid().is_valid() ? 1 : 0;
}

// The block limit a GPU's occupancy rules give: by threads (in whole
// warps), by blocks and by shared memory per multiprocessor, times the
// multiprocessors.
int co_resident_blocks(int threads, std::size_t shmem = 0) {
  cudaDeviceProp p;
  EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  const int warps = (threads + 31) / 32;
  int per_sm = std::min(p.maxThreadsPerMultiProcessor / (32 * warps), p.maxBlocksPerMultiProcessor);
  if (shmem > 0) per_sm = std::min(per_sm, static_cast<int>(p.sharedMemPerMultiprocessor / shmem));
  return per_sm * p.multiProcessorCount;
}

}  // namespace

TEST(hostemu_cg_grid, a_cooperative_grid_sum_meets_across_blocks) {
  kelcu_test::emu_restore restore;
  const unsigned n = 54321, block = 128;
  const unsigned grid = static_cast<unsigned>(std::min(co_resident_blocks(block), 12));
  std::vector<int> in(n);
  for (unsigned i = 0; i < n; ++i) in[i] = static_cast<int>(i % 1013) - 500;
  const long long sum = std::accumulate(in.begin(), in.end(), 0ll);
  kelcu_test::device_buffer<int> din{in};
  kelcu_test::device_buffer<long long> partial{std::vector<long long>(grid, 0)}, out{std::vector<long long>(2, 0)};
  int* pin = din.get();
  unsigned nn = n;
  long long* pp = partial.get();
  long long* po = out.get();
  void* args[] = {&pin, &nn, &pp, &po};
  ASSERT_EQ(cudaLaunchCooperativeKernel(grid_sum_kf, dim3(grid), dim3(block), args, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.read(), (std::vector<long long>{sum, 2 * sum}));

  int attr = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&attr, cudaDevAttrCooperativeLaunch, 0), cudaSuccess);
  EXPECT_EQ(attr, 1);
  kelcu_test::device_buffer<int> valid{std::vector<int>(1, -1)};
  int* pv = valid.get();
  void* vargs[] = {&pv};
  ASSERT_EQ(cudaLaunchCooperativeKernel(grid_valid_kf, 3, 32, vargs), cudaSuccess);
  EXPECT_EQ(valid.read()[0], 1);
  KELCU_LAUNCH(grid_valid_kf, 3, 32)(valid.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(valid.read()[0], 0);
}

// A grid larger than the device holds at once is refused before it runs,
// and the error is not sticky; the largest that fits runs.
TEST(hostemu_cg_grid, a_cooperative_grid_must_fit_on_the_device) {
  kelcu_test::emu_restore restore;
  kelcu_test::device_buffer<int> valid{std::vector<int>(1, -1)};
  int* pv = valid.get();
  void* args[] = {&pv};
  struct fcase {
    int threads;
    std::size_t shmem;
  };
  for (const fcase& c : {fcase{32, 0}, fcase{256, 0}, fcase{1024, 0}, fcase{100, 0}, fcase{128, 40 * 1024}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.shmem << " bytes");
    const int limit = co_resident_blocks(c.threads, c.shmem);
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_valid_kf, limit + 1, c.threads, args, c.shmem),
              cudaErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not sticky";
    EXPECT_EQ(cudaLaunchCooperativeKernel(grid_valid_kf, limit, c.threads, args, c.shmem), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

namespace {

// Each block publishes a value; the first thread of the grid adds them up,
// after the grid barrier unless racy. The last barrier keeps every block
// alive until then, so nothing else orders the blocks.
template <bool racy>
__global__ void grid_publish_kf(int* slots, int* out) {
  cg::grid_group grid = cg::this_grid();
  if (threadIdx.x == 0) slots[blockIdx.x] = static_cast<int>(blockIdx.x) + 1;
  if (!racy) grid.sync();
  if (grid.thread_rank() == 0) {
    int s = 0;
    for (unsigned k = 0; k < gridDim.x; ++k) s += slots[k];
    *out = s;
  }
  grid.sync();
}

}  // namespace

// The grid barrier orders the blocks for the race detector as a block
// barrier orders threads: without it the race detector reports the reads.
TEST(hostemu_cg_grid, the_grid_barrier_is_the_order_the_race_detector_sees) {
  const int nb = 4;
  kelcu_test::device_buffer<int> slots{std::vector<int>(nb, 0)}, out{std::vector<int>(1, 0)};
  int* ps = slots.get();
  int* po = out.get();
  void* args[] = {&ps, &po};
#ifdef KELCU_HOSTEMU_TSAN
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cudaLaunchCooperativeKernel(grid_publish_kf<true>, nb, 32, args);
        std::exit(0);
      },
      testing::ExitedWithCode(66), "ThreadSanitizer: data race.*grid_publish_kf");
#endif
  ASSERT_EQ(cudaLaunchCooperativeKernel(grid_publish_kf<false>, nb, 32, args), cudaSuccess);
  EXPECT_EQ(out.read()[0], nb * (nb + 1) / 2);
}

// ----------------------------------------------------------------- faults

namespace {

// All threads of the grid at this_grid().sync(); bad: block 1 returns first.
__global__ void grid_skip_kf(int bad, int* out) {
  if (bad && blockIdx.x == 1) return;
  cg::this_grid().sync();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// Lane 3 of each tile of 8 skips the tile barrier (bad) and waits at the
// block's instead.
__global__ void tile_missing_lane_kf(int bad, int* out) {
  cg::thread_block block = cg::this_thread_block();
  auto tile = cg::tiled_partition<8>(block);
  const int v = static_cast<int>(threadIdx.x);
  int r = v;
  if (!(bad && tile.thread_rank() == 3)) r = tile.shfl_down(v, 1);
  block.sync();
  out[threadIdx.x] = r;
}

// Lane 1 of each tile of 4 skips the tile's barrier (bad).
__global__ void tile_sync_missing_lane_kf(int bad, int* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<4> tile = cg::tiled_partition<4>(block);
  if (!(bad && tile.thread_rank() == 1)) cg::sync(tile);
  block.sync();
  out[threadIdx.x] = 1;
}

// The block barrier in both branches of a lane-divergent if (bad).
__global__ void block_sync_branches_kf(int bad, int* out) {
  cg::thread_block block = cg::this_thread_block();
  if (bad && threadIdx.x >= 16) {
    block.sync();
  } else {
    cg::sync(block);
  }
  out[threadIdx.x] = 1;
}

}  // namespace

TEST(hostemu_cg_faults, each_is_reported_and_its_twin_runs_clean) {
  kelcu_test::emu_restore restore;
  const int nt = 32, nb = 3;
  struct fcase {
    const char* what;
    std::function<cudaError_t(int, int*)> launch;  // the launch's own result
    std::vector<int> twin_out;
    const char* report;
  };
  std::vector<int> shifted(nb * nt, -1);
  for (int t = 0; t < nt; ++t) shifted[t] = t % 8 + 1 < 8 ? t + 1 : t;
  std::vector<int> first_block_ones(nb * nt, -1);
  std::fill(first_block_ones.begin(), first_block_ones.begin() + nt, 1);
  const fcase cases[] = {
      {"this_grid().sync() outside a cooperative launch",
       [](int bad, int* o) {
         int skip = 0;
         void* args[] = {&skip, &o};
         if (!bad) return cudaLaunchCooperativeKernel(grid_skip_kf, nb, nt, args);
         KELCU_LAUNCH(grid_skip_kf, nb, nt)(0, o);
         return cudaGetLastError();
       },
       std::vector<int>(nb * nt, 1),
       "this_grid\\(\\)\\.sync\\(\\) in kernel grid_skip_kf, block \\([0-9], 0, 0\\), thread \\(0, 0, 0\\) at "
       ".*test_hostemu_cg.cu:[0-9]+ outside a cooperative launch"},
      {"a block that never reaches the grid barrier",
       [](int bad, int* o) {
         void* args[] = {&bad, &o};
         return cudaLaunchCooperativeKernel(grid_skip_kf, nb, nt, args);
       },
       std::vector<int>(nb * nt, 1),
       "grid barrier in kernel grid_skip_kf cannot complete: [0-2] of 3 blocks wait at this_grid\\(\\)\\.sync\\(\\), "
       "1 ended without it"},
      {"a tile shuffle with a lane missing",
       [](int bad, int* o) {
         KELCU_LAUNCH(tile_missing_lane_kf, 1, nt)(bad, o);
         return cudaGetLastError();
       },
       shifted,
       "divergent barrier in kernel tile_missing_lane_kf, block \\(0, 0, 0\\): 4 of 32 threads wait at "
       "__syncthreads, 28 at a warp operation, 0 returned"},
      {"a tile barrier with a lane missing",
       [](int bad, int* o) {
         KELCU_LAUNCH(tile_sync_missing_lane_kf, 1, nt)(bad, o);
         return cudaGetLastError();
       },
       first_block_ones,
       "divergent barrier in kernel tile_sync_missing_lane_kf, block \\(0, 0, 0\\): 8 of 32 threads wait at "
       "__syncthreads, 24 at a warp operation, 0 returned"},
      {"thread_block::sync in both branches of a divergent if",
       [](int bad, int* o) {
         KELCU_LAUNCH(block_sync_branches_kf, 1, nt)(bad, o);
         return cudaGetLastError();
       },
       first_block_ones,
       "threads of one barrier at different __syncthreads in kernel block_sync_branches_kf, block \\(0, 0, 0\\): "
       "thread \\(0, 0, 0\\) at .*test_hostemu_cg.cu:[0-9]+, thread \\(16, 0, 0\\) at .*test_hostemu_cg.cu:[0-9]+"},
  };
  for (const fcase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      kelcu_test::device_buffer<int> out{std::vector<int>(nb * nt, -1)};
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.launch(0, out.get()), cudaSuccess);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(out.read(), c.twin_out);
    }
    kelcu_test::device_buffer<int> out{std::vector<int>(nb * nt, -1)};
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.launch(1, out.get()), cudaErrorLaunchFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::internal::RE::PartialMatch(err, c.report)) << err;
    kelcu_test::expect_sticky_then_reset(cudaErrorLaunchFailure);
  }
}
