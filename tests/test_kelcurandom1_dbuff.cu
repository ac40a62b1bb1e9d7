#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurandom1_dbuff.hpp"

using namespace kelcuda::random;
using kelcu_test::captured;
using kelcu_test::device_buffer;

namespace {

// Element k: the first draw(s) from the caller's state with k added to its
// first word and stepped once.
template <typename T, typename Draw>
std::vector<T> model(xs64ss_state parent, int N, Draw draw) {
  std::vector<T> out;
  for (int k = 0; k < N; ++k) {
    xs64ss_state s = parent;
    s.s[0] += static_cast<unsigned>(k);
    xs64ss_next(&s);
    out.push_back(draw(&s));
  }
  return out;
}

// The caller's state after a fill of N: G = ((N + 128) / 128) * 128 added
// and one step.
xs64ss_state advanced(xs64ss_state s, int N) {
  s.s[0] += static_cast<unsigned>((N + 128) / 128 * 128);
  xs64ss_next(&s);
  return s;
}

bool same(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }

}  // namespace

TEST(kelcurandom1_dbuff, geometry) {
  struct {
    int N, nblocks;
  } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {255, 2}, {256, 3}};
  for (auto& c : cases) {
    EXPECT_EQ(dbuff_rand_geometry(c.N).nblocks, c.nblocks) << c.N;
    EXPECT_EQ(dbuff_rand_geometry(c.N).nthreads, 128);
  }
}

TEST(kelcurandom1_dbuff, rand_from_state_zero) {
  KELCU_REQUIRE_DEVICE();
  device_buffer<double> d(std::vector<double>(100, -1.0));
  xs64ss_state s(0u);
  EXPECT_EQ(dbuff_rand(d.get(), 100, &s), kelcuda::kelcu_success);
  std::vector<double> v = d.read();
  EXPECT_EQ(v[0], 0.21821432164870203);
  EXPECT_EQ(v[1], 0.259265526663512);
  EXPECT_EQ(v[2], 0.7585637019947171);
  EXPECT_EQ(s.s[0], 0xE9394DE4u);
  EXPECT_EQ(s.s[1], 0xCA818EDEu);
}

TEST(kelcurandom1_dbuff, every_fill_matches_its_per_element_model) {
  KELCU_REQUIRE_DEVICE();
  for (int N : {1, 127, 128, 1000}) {
    const xs64ss_state start(77u);
    xs64ss_state s = start;
    device_buffer<float> f(std::vector<float>(N, -1.0f));
    device_buffer<double> d(std::vector<double>(N, -1.0));
    device_buffer<int> i(std::vector<int>(N, -1));
    ASSERT_EQ(dbuff_randf(f.get(), N, &s), kelcuda::kelcu_success);
    EXPECT_EQ(f.read(), (model<float>(start, N, randf_draw()))) << N;
    EXPECT_TRUE(same(s, advanced(start, N)));
    xs64ss_state s1 = s;
    dbuff_rand(d.get(), N, &s);
    EXPECT_EQ(d.read(), (model<double>(s1, N, rand_draw()))) << N;
    xs64ss_state s2 = s;
    dbuff_randint(i.get(), N, -3, 4, &s);
    EXPECT_EQ(i.read(), (model<int>(s2, N, [](xs64ss_state* p) { return randint(-3, 4, p); }))) << N;
    xs64ss_state s3 = s;
    dbuff_randnf(f.get(), N, &s);
    std::vector<float> nf = f.read(), mf = model<float>(s3, N, randnf_draw());
    xs64ss_state s4 = s;
    dbuff_randn(d.get(), N, &s);
    std::vector<double> nd = d.read(), md = model<double>(s4, N, randn_draw());
    for (int k = 0; k < N; ++k) {
#ifdef KELCUDA_HOSTEMU
      EXPECT_EQ(nf[k], mf[k]);
      EXPECT_EQ(nd[k], md[k]);
#else
      EXPECT_NEAR(nf[k], mf[k], 4e-6f * (1 + std::fabs(mf[k])));
      EXPECT_NEAR(nd[k], md[k], 1e-14 * (1 + std::fabs(md[k])));
#endif
    }
    EXPECT_TRUE(same(s, advanced(s4, N)));
  }
}

TEST(kelcurandom1_dbuff, successive_calls_differ_and_integers_stay_in_range) {
  KELCU_REQUIRE_DEVICE();
  device_buffer<float> f(std::vector<float>(500, 0.0f));
  xs64ss_state s(3u);
  dbuff_randf(f.get(), 500, &s);
  std::vector<float> a = f.read();
  dbuff_randf(f.get(), 500, &s);
  EXPECT_NE(f.read(), a);
  device_buffer<int> i(std::vector<int>(5000, -1));
  dbuff_randint(i.get(), 5000, 0, 10, &s);
  std::vector<int> seen(10, 0);
  for (int v : i.read()) {
    ASSERT_TRUE(v >= 0 && v < 10) << v;
    seen[v]++;
  }
  for (int c : seen) EXPECT_GT(c, 0);
}

TEST(kelcurandom1_dbuff, zero_length_still_advances_and_null_state_uses_the_global_one) {
  KELCU_REQUIRE_DEVICE();
  xs64ss_state s(9u);
  const xs64ss_state start = s;
  EXPECT_EQ(dbuff_randf(static_cast<float*>(nullptr), 0, &s), kelcuda::kelcu_success);
  EXPECT_TRUE(same(s, advanced(start, 0)));
  rand_seed(5);
  const xs64ss_state g = global_randstate;
  device_buffer<float> f(std::vector<float>(10, 0.0f));
  EXPECT_EQ(dbuff_randf(f.get(), 10, nullptr), kelcuda::kelcu_success);
  EXPECT_EQ(f.read(), (model<float>(g, 10, randf_draw())));
  EXPECT_TRUE(same(global_randstate, advanced(g, 10)));
}

TEST(kelcurandom1_dbuff, bad_arguments_fail_without_touching_anything) {
#ifdef KELCUDA_HOSTEMU
  long long launches = kelcuda::hostemu::launch_count();
  size_t live = kelcuda::hostemu::live_blocks();
#endif
  xs64ss_state s(4u);
  const xs64ss_state start = s;
  static float f[4];
  std::string out = captured([&] {
    EXPECT_EQ(dbuff_randf(static_cast<float*>(nullptr), 5, &s), kelcuda::kelcu_failure);
    EXPECT_EQ(dbuff_randnf(f, -1, &s), kelcuda::kelcu_failure);
    EXPECT_EQ(dbuff_randint(static_cast<int*>(nullptr), 1, 0, 3, &s), kelcuda::kelcu_failure);
    EXPECT_EQ(dbuff_randn(static_cast<double*>(nullptr), -300, &s), kelcuda::kelcu_failure);
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(same(s, start));
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(kelcuda::hostemu::launch_count(), launches);
  EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
#endif
}

#ifdef KELCUDA_HOSTEMU
TEST(kelcurandom1_dbuff, failed_scratch_fails_without_launching_and_leaks_nothing) {
  kelcu_test::emu_restore restore;
  const int N = 300;
  device_buffer<float> f(std::vector<float>(N, 2.0f));
  device_buffer<double> d(std::vector<double>(N, 2.0));
  device_buffer<int> i(std::vector<int>(N, 2));
  auto untouched = [&] {
    return f.read() == std::vector<float>(N, 2.0f) && d.read() == std::vector<double>(N, 2.0) &&
           i.read() == std::vector<int>(N, 2);
  };
  auto restore_buffers = [&] {
    std::vector<float> tf(N, 2.0f);
    std::vector<double> td(N, 2.0);
    std::vector<int> ti(N, 2);
    cudaMemcpy(f.get(), tf.data(), sizeof(float) * N, cudaMemcpyHostToDevice);
    cudaMemcpy(d.get(), td.data(), sizeof(double) * N, cudaMemcpyHostToDevice);
    cudaMemcpy(i.get(), ti.data(), sizeof(int) * N, cudaMemcpyHostToDevice);
  };
  const std::function<int(xs64ss_state*)> fills[] = {
      [&](xs64ss_state* s) { return dbuff_randf(f.get(), N, s); },
      [&](xs64ss_state* s) { return dbuff_rand(d.get(), N, s); },
      [&](xs64ss_state* s) { return dbuff_randnf(f.get(), N, s); },
      [&](xs64ss_state* s) { return dbuff_randn(d.get(), N, s); },
      [&](xs64ss_state* s) { return dbuff_randint(i.get(), N, 0, 9, s); },
  };
  const size_t live = kelcuda::hostemu::live_blocks();
  int which = 0;
  for (auto& fill : fills) {
    xs64ss_state s(1u);
    const xs64ss_state start = s;
    int status = 0;
    long long launches = 0;
    std::string out;
    int runs = kelcu_test::each_fault(
        [&] {
          s = start;
          launches = kelcuda::hostemu::launch_count();
          out = captured([&] { status = fill(&s); });
        },
        [&](char kind, int k) {
          EXPECT_EQ(status, kelcuda::kelcu_failure) << which << kind << k;
          EXPECT_TRUE(same(s, start)) << which << kind << k;
          EXPECT_EQ(kelcuda::hostemu::launch_count(), launches);
          EXPECT_EQ(out.rfind("dbuff_randf: cuda error ", 0), 0u) << out;
          EXPECT_TRUE(untouched()) << which << kind << k;
        },
        [&] {
          EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
          restore_buffers();  // undo the unfailed last run
        });
    EXPECT_EQ(runs, 2) << "fill " << which << ": one allocation, one copy";
    ++which;
  }
}

TEST(kelcurandom1_dbuff, without_a_device_the_line_is_printed) {
  kelcu_test::emu_restore restore;
  kelcuda::hostemu::set_device_count(0);
  static float f[4];
  xs64ss_state s(1u);
  int status = 0;
  std::string out = captured([&] { status = dbuff_randf(f, 4, &s); });
  EXPECT_EQ(out, "dbuff_randf: cuda error " + kelcu_test::describe(cudaErrorNoDevice) + "\n");
  EXPECT_EQ(status, kelcuda::kelcu_failure);
}
#endif

// Near INT_MAX the geometry is formed in 64 bits: (N + 128) / 128 blocks.
TEST(kelcurandom1_dbuff, geometry_near_int_max_does_not_wrap) {
  struct {
    int N, nblocks;
  } cases[] = {{2147483647 - 128, 16777215}, {2147483647 - 127, 16777216}, {2147483647, 16777216}};
  for (auto& c : cases) EXPECT_EQ(dbuff_rand_geometry(c.N).nblocks, c.nblocks) << c.N;
}

#ifdef KELCUDA_HOSTEMU
// At N = INT_MAX the grid has G = 2^31 threads: the last ones write their
// own element and stop, where a 32-bit i + G would wrap below the buffer.
TEST(kelcurandom1_dbuff, fill_kernel_at_int_max_writes_only_its_element) {
  const int N = 2147483647;
  const kelcuda::kelcu_geometry g = dbuff_rand_geometry(N);
  const long long G = 1LL * g.nblocks * g.nthreads;
  ASSERT_EQ(G, 1LL << 31);
  kelcu_test::sparse_array<float> big(static_cast<size_t>(N));
  kelcu_test::sparse_array<xs64ss_state> states(static_cast<size_t>(G));
  const xs64ss_state parent(9u);
  for (long long t : {N - 1LL, G - 1, 1LL << 30}) {
    states.get()[t] = parent;
    rand_state_increment(static_cast<int>(t), &states.get()[t]);
    const unsigned b = static_cast<unsigned>(t / 128), x = static_cast<unsigned>(t % 128);
    kelcuda::hostemu::as_thread(dim3(g.nblocks), dim3(128), uint3{b, 0, 0}, uint3{x, 0, 0},
                                [&] { dbuff_randf_kf(big.get(), N, states.get()); });
  }
  xs64ss_state s = parent;
  s.s[0] += static_cast<unsigned>(N - 1);
  xs64ss_next(&s);
  EXPECT_EQ(big.get()[N - 1], randf(&s));
  s = parent;
  s.s[0] += 1u << 30;
  xs64ss_next(&s);
  EXPECT_EQ(big.get()[1LL << 30], randf(&s));
  EXPECT_EQ(big.get()[N - 2], 0.0f);
}
#endif

// An error left pending by earlier work is printed with the fills' line
// but the fill succeeds, fills the buffer and advances the state.
TEST(kelcurandom1_dbuff, a_stale_error_does_not_fail_the_fill) {
  KELCU_REQUIRE_DEVICE();
  const int N = 200;
  device_buffer<float> f(std::vector<float>(N, -1.0f));
  device_buffer<double> d(std::vector<double>(N, -1.0));
  device_buffer<int> i(std::vector<int>(N, -1));
  const xs64ss_state start(77u);
  struct {
    std::function<int(xs64ss_state*)> fill;
    std::function<bool(const xs64ss_state&)> filled;
  } fills[] = {
      {[&](xs64ss_state* s) { return dbuff_randf(f.get(), N, s); },
       [&](const xs64ss_state& p) { return f.read() == model<float>(p, N, randf_draw()); }},
      {[&](xs64ss_state* s) { return dbuff_rand(d.get(), N, s); },
       [&](const xs64ss_state& p) { return d.read() == model<double>(p, N, rand_draw()); }},
      {[&](xs64ss_state* s) { return dbuff_randint(i.get(), N, -5, 5, s); },
       [&](const xs64ss_state& p) {
         return i.read() == model<int>(p, N, [](xs64ss_state* s) { return randint(-5, 5, s); });
       }},
  };
  for (auto& c : fills) {
    xs64ss_state s = start;
    KELCU_LAUNCH(dbuff_randf_kf, 1, 2048)(nullptr, 0, nullptr);  // the caller's own bad launch, left pending
    int status = 0;
    EXPECT_EQ(captured([&] { status = c.fill(&s); }),
              "dbuff_randf: cuda error " + kelcu_test::describe(cudaErrorInvalidConfiguration) + "\n");
    EXPECT_EQ(status, kelcuda::kelcu_success);
    EXPECT_TRUE(c.filled(start));
    EXPECT_TRUE(same(s, advanced(start, N)));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}
