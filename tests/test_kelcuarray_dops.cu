#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandlcg.hpp"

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
  } sum_cases[] = {{1, 1, 1},          {100, 1, 1},        {101, 10, 3},       {1000, 10, 10},
                   {1000000, 10, 316}, {2621439, 10, 511}, {2621440, 10, 512}, {2147483647, 10, 512}},
    minmax_cases[] = {{25, 1, 1},         {26, 25, 1},        {99, 25, 1},       {100, 25, 2},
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
  } cases[] = {{{2.5f}, 2.5f},
               {iota_floats(100), 4950.0f},
               {iota_floats(101), 5050.0f},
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
      {"kelcu::dbuff_minmax error: ", 1, 1, [&] { dbuff_minmax(d.get(), N, &mn, &mx); },
       [&] { return mn == 0.0f && mx == 0.0f; }},
  };
  for (auto& w : wrappers) {
    std::string out;
    int runs = kelcu_test::each_fault(
        [&] {
          s = mn = mx = 1;
          out = captured(w.call);
        },
        [&](char kind, int k) {
          cudaError_t expected = kind == 'm' ? cudaErrorMemoryAllocation : cudaErrorInvalidValue;
          EXPECT_EQ(out, w.prefix + kelcu_test::describe(expected) + "\n") << w.prefix << " " << kind << k;
          EXPECT_EQ(kelcuda::hostemu::live_blocks(), live) << w.prefix << " " << kind << k;
          EXPECT_TRUE(w.gave_zero()) << w.prefix << " " << kind << k;
          EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        });
    EXPECT_EQ(runs, w.mallocs + w.memcpys) << w.prefix;
  }
  s = dbuff_sum(d.get(), N);
  EXPECT_EQ(s, 12497500.0f);
  EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
}
#endif

// ---- LCG fills ----

namespace {

// The per-thread seeds, derived here as documented: entry j is
// step(entry j-1 + j + 1), entry -1 being the caller's seed.
std::vector<int> derived_seeds(int seed, int G) {
  std::vector<int> out;
  int s = seed;
  for (int j = 0; j < G; ++j) {
    s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
    kelcuda::random::lcg::dpr32_nextseed(&s);
    out.push_back(s);
  }
  return out;
}

// Element k is the (k / G + 1)-th draw of the stream of entry k mod G.
template <typename Draw>
std::vector<float> lcg_model(int seed, int N, int G, Draw draw) {
  std::vector<int> streams = derived_seeds(seed, G);
  std::vector<float> out(N);
  for (int k = 0; k < N; ++k) out[k] = draw(&streams[k % G]);
  return out;
}

}  // namespace

TEST(dbuff_rand_dpr32, seed_entries_and_first_element) {
  EXPECT_EQ(derived_seeds(15, 4), (std::vector<int>{402193, 446299300, 171002360, 297902397}));
  EXPECT_EQ(derived_seeds(1, 3), (std::vector<int>{50275, 190071126, 203723786}));
  KELCU_REQUIRE_DEVICE();
  device_buffer<float> d(std::vector<float>(4, -1.0f));
  int seed = 15;
  EXPECT_EQ(captured([&] { dbuff_rand_dpr32(d.get(), 4, &seed, 1, 4); }), "");
  EXPECT_EQ(seed, 297902397) << "the caller's seed is the last entry";
  std::vector<float> got = d.read();
  EXPECT_EQ(got[0], 446249026.0f * 0x1p-29f);
  EXPECT_NEAR(got[0], 0.8312036f, 1e-7f);
  int e1 = 446299300;
  EXPECT_EQ(got[1], kelcuda::random::lcg::dpr32_randf(&e1));
}

TEST(dbuff_rand_dpr32, elements_follow_their_threads_streams) {
  KELCU_REQUIRE_DEVICE();
  using kelcuda::random::lcg::dpr32_randf;
  using kelcuda::random::lcg::dpr32_randnf;
  struct {
    int N, nblocks, nthreads;
  } geoms[] = {{20, 2, 3}, {7, 1, 1}, {5, 4, 8}, {1000, 3, 32}};
  for (auto& g : geoms) {
    const int G = g.nblocks * g.nthreads;
    device_buffer<float> d(std::vector<float>(g.N, -1.0f));
    int seed = 15;
    dbuff_rand_dpr32(d.get(), g.N, &seed, g.nblocks, g.nthreads);
    EXPECT_EQ(d.read(), lcg_model(15, g.N, G, dpr32_randf)) << "uniform N=" << g.N << " G=" << G;
    EXPECT_EQ(seed, derived_seeds(15, G).back());
    int seed2 = seed;
    dbuff_rand_dpr32n(d.get(), g.N, &seed2, g.nblocks, g.nthreads);
    std::vector<float> normal = d.read(), model = lcg_model(seed, g.N, G, dpr32_randnf);
    for (int k = 0; k < g.N; ++k) EXPECT_NEAR(normal[k], model[k], 1e-5f * (1 + std::fabs(model[k]))) << k;
  }
  // G = 1: the plain sequence of one seed.
  device_buffer<float> d(std::vector<float>(6, -1.0f));
  int seed = 41;
  dbuff_rand_dpr32(d.get(), 6, &seed, 1, 1);
  int s = 42;
  kelcuda::random::lcg::dpr32_nextseed(&s);  // entry 0 = step(41 + 1)
  std::vector<float> plain;
  for (int i = 0; i < 6; ++i) plain.push_back(dpr32_randf(&s));
  EXPECT_EQ(d.read(), plain);
}

TEST(dbuff_rand_dpr32, null_seed_repeats_and_successive_calls_differ) {
  KELCU_REQUIRE_DEVICE();
  device_buffer<float> d(std::vector<float>(300, 0.0f));
  dbuff_rand_dpr32(d.get(), 300, static_cast<int*>(nullptr), 2, 64);
  std::vector<float> a = d.read();
  dbuff_rand_dpr32(d.get(), 300, static_cast<int*>(nullptr), 2, 64);
  EXPECT_EQ(d.read(), a);
  EXPECT_EQ(a, lcg_model(1, 300, 128, kelcuda::random::lcg::dpr32_randf));
  int seed = 15;
  dbuff_rand_dpr32(d.get(), 300, &seed, 2, 64);
  std::vector<float> b = d.read();
  dbuff_rand_dpr32(d.get(), 300, &seed, 2, 64);
  EXPECT_NE(d.read(), b);
}

TEST(dbuff_rand_dpr32, guards_and_the_64_bit_fill_touch_nothing) {
  static float not_device[4] = {5, 5, 5, 5};
#ifdef KELCUDA_HOSTEMU
  long long launches = kelcuda::hostemu::launch_count();
#endif
  int seed = 15;
  long seed64 = 99;
  EXPECT_EQ(captured([&] {
              dbuff_rand_dpr32(static_cast<float*>(nullptr), 10, &seed, 1, 1);
              dbuff_rand_dpr32n(not_device, 0, &seed, 1, 1);
              dbuff_rand_dpr32(not_device, -4, &seed, 1, 1);
              dbuff_rand_dpr64(not_device, 4, &seed64, 1, 4);
            }),
            "");
  EXPECT_EQ(seed, 15);
  EXPECT_EQ(seed64, 99);
  EXPECT_EQ(not_device[0], 5.0f);
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(kelcuda::hostemu::launch_count(), launches);
#endif
}

TEST(dbuff_rand_dpr32, an_empty_geometry_is_reported_and_leaves_the_seed) {
  KELCU_REQUIRE_DEVICE();
  device_buffer<float> d(std::vector<float>(8, 2.0f));
  int seed = 15;
  std::string out = captured([&] { dbuff_rand_dpr32(d.get(), 8, &seed, 0, 64); });
  EXPECT_EQ(out, "kelcu::dbuff_rand_dpr32 error: " + kelcu_test::describe(cudaErrorInvalidConfiguration) + "\n");
  EXPECT_EQ(seed, 15);
  EXPECT_EQ(d.read(), std::vector<float>(8, 2.0f));
}

#ifdef KELCUDA_HOSTEMU
TEST(dbuff_rand_dpr32, failed_scratch_launches_nothing_and_leaves_the_seed) {
  kelcu_test::emu_restore restore;
  device_buffer<float> d(std::vector<float>(50, 2.0f));
  const size_t live = kelcuda::hostemu::live_blocks();
  int seed = 15;
  long long launches = 0;
  std::string out;
  int runs = kelcu_test::each_fault(
      [&] {
        seed = 15;
        launches = kelcuda::hostemu::launch_count();
        out = captured([&] { dbuff_rand_dpr32n(d.get(), 50, &seed, 2, 8); });
      },
      [&](char kind, int k) {
        EXPECT_EQ(seed, 15) << kind << k;
        EXPECT_EQ(kelcuda::hostemu::launch_count(), launches) << kind << k;
        EXPECT_EQ(out.rfind("kelcu::dbuff_rand_dpr32 error: ", 0), 0u) << out;
        EXPECT_EQ(d.read(), std::vector<float>(50, 2.0f));
      },
      [&] {
        EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
        std::vector<float> twos(50, 2.0f);  // undo the unfailed last run
        cudaMemcpy(d.get(), twos.data(), sizeof(float) * 50, cudaMemcpyHostToDevice);
      });
  EXPECT_EQ(runs, 2) << "one allocation, one copy";
}
#endif

TEST(dbuff_rand_dpr32, self_test_writes_two_records) {
  KELCU_REQUIRE_DEVICE();
  char dir[] = "/tmp/kelcu_selftest_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string base = dir;
  ASSERT_EQ(system(("mkdir -p " + base + "/test_scripts").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  std::string out = captured([] { test_dbuff_rand_dpr32(); });
  ASSERT_EQ(chdir(cwd), 0);
  std::FILE* f = std::fopen((base + "/test_scripts/test_dbuff_rand_dpr32.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const long rec = 4 + 8 + 100000000L;
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), 2 * rec);
  int head[3];
  float first;
  for (long at : {0L, rec}) {
    std::fseek(f, at, SEEK_SET);
    ASSERT_EQ(std::fread(head, 4, 3, f), 3u);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 5000);
    EXPECT_EQ(head[2], 5000);
    ASSERT_EQ(std::fread(&first, 4, 1, f), 1u);
    if (at == 0) {
      EXPECT_NEAR(first, 0.8312036f, 1e-7f);
    }
  }
  std::fclose(f);
  std::remove((base + "/test_scripts/test_dbuff_rand_dpr32.bin").c_str());
  std::remove((base + "/test_scripts").c_str());
  std::remove(dir);
  // The lines, with the times masked.
  std::string masked = std::regex_replace(out, std::regex("[0-9]+\\.[0-9]{3} msec"), "# msec");
  EXPECT_EQ(masked,
            "Tests of dbuff_rand_dpr32...\n"
            "dbuff_rand_dpr32 exec time: # msec\ncopy (5000,5000) to host time: # msec\n"
            "dbuff_rand_dpr32n exec time: # msec\ncopy (5000,5000) to host time: # msec\n");
}
