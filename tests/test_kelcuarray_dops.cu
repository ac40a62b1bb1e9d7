#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "kelcuarray_dops.hpp"
#include "kelcu_testutil.hpp"

using namespace kelcuda;
using kelcu_test::captured;
using kelcu_test::device_buffer;

namespace {

std::vector<float> iota_floats(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

}  // namespace

TEST(kelcuarray_dops, reduction_geometry_follows_the_square_root_rule) {
  struct {
    int N, nblocks, nthreads;
  } sum_cases[] = {{1, 1, 1},        {100, 1, 1},        {101, 10, 3},        {1000, 10, 10},
                   {1000000, 10, 316}, {2621439, 10, 511}, {2621440, 10, 512}, {2147483647, 10, 512}},
    minmax_cases[] = {{25, 1, 1},  {26, 25, 1},        {99, 25, 1},        {100, 25, 2},
                      {1000000, 25, 200}, {6553599, 25, 511}, {6553600, 25, 512}};
  for (auto& c : sum_cases) {
    kelcu_geometry g = dbuff_sum_geometry(c.N);
    EXPECT_EQ(g.nblocks, c.nblocks) << "sum N=" << c.N;
    EXPECT_EQ(g.nthreads, c.nthreads) << "sum N=" << c.N;
  }
  for (auto& c : minmax_cases) {
    kelcu_geometry g = dbuff_minmax_geometry(c.N);
    EXPECT_EQ(g.nblocks, c.nblocks) << "minmax N=" << c.N;
    EXPECT_EQ(g.nthreads, c.nthreads) << "minmax N=" << c.N;
  }
}

TEST(kelcuarray_dops, sum_of_small_and_counted_buffers) {
  KELCU_REQUIRE_DEVICE();
  struct {
    std::vector<float> values;
    float sum;
  } cases[] = {{{2.5f}, 2.5f}, {iota_floats(100), 4950.0f}, {iota_floats(101), 5050.0f},
               {std::vector<float>(10000, 1.0f), 10000.0f}};
  for (auto& c : cases) {
    device_buffer<float> d(c.values);
    EXPECT_EQ(dbuff_sum(d.get(), static_cast<int>(c.values.size())), c.sum) << "N=" << c.values.size();
  }
}

TEST(kelcuarray_dops, sum_matches_the_strided_float_model_bit_for_bit) {
  KELCU_REQUIRE_DEVICE();
  const int N = 1000000;
  std::vector<float> v(N);
  for (int i = 0; i < N; ++i) v[i] = std::sin(0.001f * i) * 1000.0f + 1.0f / (1 + i % 97);
  const int G = 3160;  // 10 blocks of floor(sqrt(100000)) threads
  float model = 0.0f;
  for (int t = 0; t < G; ++t) {
    float acc = 0.0f;
    for (int i = t; i < N; i += G) acc += v[i];
    model += acc;
  }
  device_buffer<float> d(v);
  float got = dbuff_sum(d.get(), N);
  EXPECT_EQ(std::memcmp(&got, &model, sizeof got), 0) << got << " vs " << model;
}

TEST(kelcuarray_dops, minmax_over_single_and_strided_ranges) {
  KELCU_REQUIRE_DEVICE();
  for (int N : {1, 25, 26, 100, 1000, 100000}) {
    std::vector<float> v(N);
    for (int i = 0; i < N; ++i) v[i] = static_cast<float>((i * 7919) % N) - N / 2;
    device_buffer<float> d(v);
    float mn = 1, mx = 1;
    dbuff_minmax(d.get(), N, &mn, &mx);
    EXPECT_EQ(mn, static_cast<float>(-(N / 2))) << "N=" << N;
    EXPECT_EQ(mx, static_cast<float>(N - 1 - N / 2)) << "N=" << N;
  }
}

TEST(kelcuarray_dops, minmax_nan_rules_and_null_outputs) {
  KELCU_REQUIRE_DEVICE();
  const int N = 100;  // 25 blocks of 2 threads: G = 50
  std::vector<float> v(N, 1.0f);
  v[0] = NAN;
  {
    device_buffer<float> d(v);
    float mn = 0, mx = 0;
    dbuff_minmax(d.get(), N, &mn, &mx);
    EXPECT_TRUE(std::isnan(mn));
    EXPECT_TRUE(std::isnan(mx));
  }
  // NaN in slot 7: its other element (index 57) takes no part.
  v[0] = 1.0f;
  v[7] = NAN;
  v[57] = 100.0f;
  v[60] = -3.0f;
  {
    device_buffer<float> d(v);
    float mn = 0, mx = 0;
    dbuff_minmax(d.get(), N, &mn, &mx);
    EXPECT_EQ(mn, -3.0f);
    EXPECT_EQ(mx, 1.0f);
    float untouched = 42.0f;
    dbuff_minmax(d.get(), N, &mn, static_cast<float*>(nullptr));
    EXPECT_EQ(mn, -3.0f);
    dbuff_minmax(d.get(), N, static_cast<float*>(nullptr), &untouched);
    EXPECT_EQ(untouched, 1.0f);
    untouched = 42.0f;
    dbuff_minmax(d.get(), N, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
  }
}

TEST(kelcuarray_dops, guards_touch_nothing_and_give_zero) {
  float buf_host = 0;
  float* not_null = &buf_host;  // never dereferenced: N < 1 returns first
#ifdef KELCUDA_HOSTEMU
  long long launches = kelcuda::hostemu::launch_count();
#endif
  std::string out = captured([&] {
    EXPECT_EQ(dbuff_sum(static_cast<float*>(nullptr), 10), 0.0f);
    EXPECT_EQ(dbuff_sum(not_null, 0), 0.0f);
    EXPECT_EQ(dbuff_sum(not_null, -3), 0.0f);
    float mn = 5, mx = 5;
    dbuff_minmax(static_cast<float*>(nullptr), 10, &mn, &mx);
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    mn = mx = 5;
    dbuff_minmax(not_null, 0, &mn, static_cast<float*>(nullptr));
    EXPECT_EQ(mn, 0.0f);
    dbuff_setall(static_cast<float*>(nullptr), 10, 1.0f, 1, 1);
    dbuff_setall(not_null, 0, 1.0f, 1, 1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(buf_host, 0.0f);
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(kelcuda::hostemu::launch_count(), launches);
#endif
}

TEST(kelcuarray_dops, setall_covers_every_element_and_reports_a_bad_geometry) {
  KELCU_REQUIRE_DEVICE();
  const int N = 1000;
  device_buffer<float> d(std::vector<float>(N, 3.0f));
  EXPECT_EQ(captured([&] { dbuff_setall(d.get(), N, 7.5f, 3, 32); }), "");  // G = 96 < N
  EXPECT_EQ(d.read(), std::vector<float>(N, 7.5f));

  for (auto geom : {std::pair<int, int>{0, 32}, {4, 0}}) {
    std::string out = captured([&] { dbuff_setall(d.get(), N, -1.0f, geom.first, geom.second); });
    EXPECT_EQ(out, "kelcu::dbuff_setall error: " + kelcu_test::describe(cudaErrorInvalidConfiguration) + "\n");
    EXPECT_EQ(d.read(), std::vector<float>(N, 7.5f));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the wrapper's check cleared the error";
  }
}

// Without a device (the CUDA build on a machine without a GPU, or the
// emulation with no device) every wrapper prints its line and returns.
TEST(kelcuarray_dops, without_a_device_each_wrapper_prints_its_line) {
#ifdef KELCUDA_HOSTEMU
  kelcu_test::emu_restore restore;
  kelcuda::hostemu::set_device_count(0);
#else
  if (kelcu_test::have_device()) GTEST_SKIP() << "a device is present";
#endif
  static float fake[2000];  // never reached: nothing runs without a device
  auto one_line_with = [](const std::string& out, const std::string& prefix) {
    return out.rfind(prefix, 0) == 0 && out.size() > prefix.size() + 1 && out.find('\n') == out.size() - 1;
  };
  float s = 1, mn = 1, mx = 1;
  std::string out = captured([&] { s = dbuff_sum(fake, 2000); });
  EXPECT_TRUE(one_line_with(out, "kelcu::dbuff_sum error: ")) << out;
  EXPECT_EQ(s, 0.0f);
  out = captured([&] { dbuff_minmax(fake, 2000, &mn, &mx); });
  EXPECT_TRUE(one_line_with(out, "kelcu::dbuff_minmax error: ")) << out;
  EXPECT_EQ(mn, 0.0f);
  EXPECT_EQ(mx, 0.0f);
  out = captured([&] { dbuff_setall(fake, 2000, 1.0f, 2, 2); });
  EXPECT_TRUE(one_line_with(out, "kelcu::dbuff_setall error: ")) << out;
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#endif
}

#ifdef KELCUDA_HOSTEMU
// Each device allocation and copy of each wrapper fails in turn: no crash,
// nothing left allocated, the wrapper's line printed, a zero result.
TEST(kelcuarray_dops, failed_allocations_and_copies_are_reported_and_leak_nothing) {
  kelcu_test::emu_restore restore;
  const int N = 5000;
  device_buffer<float> d(iota_floats(N));
  const size_t live = kelcuda::hostemu::live_blocks();
  struct wrapper {
    const char* prefix;
    int mallocs, memcpys;
    std::function<void()> call;
    std::function<bool()> gave_zero;
  };
  float mn = 1, mx = 1, s = 1;
  wrapper wrappers[] = {
      {"kelcu::dbuff_sum error: ", 1, 1, [&] { s = dbuff_sum(d.get(), N); }, [&] { return s == 0.0f; }},
      {"kelcu::dbuff_minmax error: ", 2, 2, [&] { dbuff_minmax(d.get(), N, &mn, &mx); },
       [&] { return mn == 0.0f && mx == 0.0f; }},
  };
  for (auto& w : wrappers) {
    for (int k = 1; k <= w.mallocs + w.memcpys; ++k) {
      bool malloc_fails = k <= w.mallocs;
      if (malloc_fails)
        kelcuda::hostemu::fail_malloc(k);
      else
        kelcuda::hostemu::fail_memcpy(k - w.mallocs);
      s = mn = mx = 1;
      std::string out = captured(w.call);
      cudaError_t expected = malloc_fails ? cudaErrorMemoryAllocation : cudaErrorInvalidValue;
      EXPECT_EQ(out, w.prefix + kelcu_test::describe(expected) + "\n") << w.prefix << " step " << k;
      EXPECT_EQ(kelcuda::hostemu::live_blocks(), live) << w.prefix << " step " << k;
      EXPECT_TRUE(w.gave_zero()) << w.prefix << " step " << k;
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      kelcuda::hostemu::fail_malloc(0);
      kelcuda::hostemu::fail_memcpy(0);
    }
  }
  s = dbuff_sum(d.get(), N);
  EXPECT_EQ(s, 12497500.0f);
  EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
}
#endif
