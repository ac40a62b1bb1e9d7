#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurandom1_hbuff.hpp"

using namespace kelcuda::random;
using kelcuda::util::kelcpu_cputhreading_threadplan;

namespace {
bool same(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

xs64ss_state derived(xs64ss_state s, int k) {
  s.s[0] += static_cast<unsigned>(k);
  xs64ss_next(&s);
  return s;
}
}  // namespace

TEST(kelcu_cputhreading, plan_table) {
  struct {
    int hc, N, W;
  } cases[] = {
      {16, 1024, 1},
      {16, 2047, 1},
      {16, 2048, 2},
      {16, 4096, 4},
      {16, 100000, 8},
      {8, 100000, 6},
      {4, 3072, 2},
      {4, 100000, 2},
      {3, 100000, 1},
      {0, 100000, 1},
      {0, 5000, 1},
      {16, -5, 1},
      // Any int: no overflow (UBSan) at the ends of the range.
      {INT_MIN, 100000, 1},
      {INT_MIN + 1, 2048, 1},
      {-1, 100000, 1},
      {INT_MAX, 100000, 8},
      {INT_MAX, INT_MAX, 8},
      {3, INT_MAX, 1},
      {16, INT_MIN, 1},
  };
  for (auto& c : cases) EXPECT_EQ(kelcpu_cputhreading_threadplan(c.N, c.hc), c.W) << "hc=" << c.hc << " N=" << c.N;
  EXPECT_EQ(kelcpu_cputhreading_threadplan(100000),
            kelcpu_cputhreading_threadplan(100000, static_cast<int>(std::thread::hardware_concurrency())));
}

TEST(kelcurandom1_hbuff, small_buffers_fill_in_order_from_the_callers_state) {
  const int N = 1024;
  xs64ss_state s(21u), ref = s;
  std::vector<float> f(N);
  ASSERT_EQ(hbuff_randf(f.data(), N, &s), kelcuda::kelcu_success);
  for (int j = 0; j < N; ++j) ASSERT_EQ(f[j], randf(&ref)) << j;
  EXPECT_TRUE(same(s, ref));
  std::vector<double> d(N);
  xs64ss_state before = s;
  hbuff_randn(d.data(), N, &s);
  for (int j = 0; j < 2 * N; ++j) xs64ss_next(&before);  // two steps per normal draw
  EXPECT_TRUE(same(s, before));
  std::vector<int> i(N);
  hbuff_randint(i.data(), N, 0, 10, &s);
  for (int v : i) ASSERT_TRUE(v >= 0 && v < 10);
}

TEST(kelcurandom1_hbuff, worker_slices_cover_the_buffer) {
  const long N = 10001;
  std::vector<int> owner(N, -1);
  for (int k = 0; k < 8; ++k) {
    std::vector<float> buf(N, -1.0f);
    xs64ss_state s = derived(xs64ss_state(5u), k);
    rand_threadfunc1(k, 8, randf_draw(), buf.data(), N, &s);
    long count = 0;
    for (long j = 0; j < N; ++j)
      if (buf[j] != -1.0f) {
        EXPECT_EQ(owner[j], -1);
        owner[j] = k;
        ++count;
      }
    EXPECT_EQ(count, k < 7 ? 1250 : 1251) << "worker " << k;
  }
  for (long j = 0; j < N; ++j) ASSERT_EQ(owner[j], static_cast<int>(j / 1250 < 8 ? j / 1250 : 7)) << j;
}

TEST(kelcurandom1_hbuff, threaded_fill_gives_each_slice_its_derived_states_draws) {
  const int N = 10001;
  const int W = kelcpu_cputhreading_threadplan(N);
  xs64ss_state s(8u);
  const xs64ss_state start = s;
  std::vector<int> v(N, -1);
  ASSERT_EQ(hbuff_randint(v.data(), N, -100, 100, &s), kelcuda::kelcu_success);
  if (W == 1) GTEST_SKIP() << "this machine's plan uses one worker";
  const long chunk = N / W;
  for (int k = 0; k < W; ++k) {
    xs64ss_state w = derived(start, k);
    long end = k == W - 1 ? N : (k + 1) * chunk;
    for (long j = k * chunk; j < end; ++j) ASSERT_EQ(v[j], randint(-100, 100, &w)) << "worker " << k << " j " << j;
  }
  EXPECT_TRUE(same(s, derived(start, W)));
}

TEST(kelcurandom1_hbuff, null_state_uses_the_global_state_and_empty_fills_succeed) {
  rand_seed(3);
  xs64ss_state ref = global_randstate;
  std::vector<double> d(100);
  ASSERT_EQ(hbuff_rand(d.data(), 100, nullptr), kelcuda::kelcu_success);
  for (double x : d) ASSERT_EQ(x, rand(&ref));
  EXPECT_TRUE(same(global_randstate, ref));
  xs64ss_state s(1u);
  const xs64ss_state start = s;
  float untouched = 7.0f;
  EXPECT_EQ(hbuff_randnf(&untouched, 0, &s), kelcuda::kelcu_success);
  EXPECT_EQ(hbuff_randf(&untouched, -5, &s), kelcuda::kelcu_success);
  EXPECT_EQ(hbuff_randint(nullptr, 0, 0, 1, &s), kelcuda::kelcu_success);
  EXPECT_EQ(untouched, 7.0f);
  EXPECT_TRUE(same(s, start));
}

TEST(kelcurandom1_hbuff, a_worker_that_cannot_start_fails_the_fill_and_the_others_are_joined) {
  const int N = 100000;
  const int W = kelcpu_cputhreading_threadplan(N);
  if (W < 2) GTEST_SKIP() << "this machine's plan uses one worker";
  std::vector<float> f(N, -1.0f);
  xs64ss_state s(2u);
  fail_worker_start(2);  // the second worker
  EXPECT_EQ(hbuff_randf(f.data(), N, &s), kelcuda::kelcu_failure);
  fail_worker_start(0);
  const long chunk = N / W;
  long unfilled = 0;
  for (long j = 0; j < N; ++j) unfilled += f[j] == -1.0f;
  EXPECT_EQ(unfilled, W == 2 ? N - chunk : chunk) << "only the failed worker's slice is left";
  for (long j = chunk; j < 2 * chunk; ++j) ASSERT_EQ(f[j], -1.0f);
}

// A null buffer with elements to fill: failure, nothing touched, on the
// single-worker and the threaded path alike.
TEST(kelcurandom1_hbuff, a_null_buffer_fails_and_leaves_the_state) {
  for (int N : {10, 100000}) {
    xs64ss_state s(5u);
    const xs64ss_state start = s;
    EXPECT_EQ(hbuff_randf(nullptr, N, &s), kelcuda::kelcu_failure) << N;
    EXPECT_EQ(hbuff_rand(nullptr, N, &s), kelcuda::kelcu_failure) << N;
    EXPECT_EQ(hbuff_randnf(nullptr, N, &s), kelcuda::kelcu_failure) << N;
    EXPECT_EQ(hbuff_randn(nullptr, N, &s), kelcuda::kelcu_failure) << N;
    EXPECT_EQ(hbuff_randint(nullptr, N, 0, 3, &s), kelcuda::kelcu_failure) << N;
    EXPECT_TRUE(same(s, start)) << N;
  }
  xs64ss_state s(5u);
  EXPECT_EQ(hbuff_randf(nullptr, 0, &s), kelcuda::kelcu_success) << "nothing to fill";
}
