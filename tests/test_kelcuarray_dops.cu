#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcurandlcg.hpp"

using namespace kelcuda;
using kelcu_test::captured;
using kelcu_test::device_buffer;

namespace {

// Replaces every "<digits>.<3 digits> msec" by "# msec".
std::string mask_times(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const bool number = j > i && j + 4 <= s.size() && s[j] == '.' &&
                        std::isdigit(static_cast<unsigned char>(s[j + 1])) &&
                        std::isdigit(static_cast<unsigned char>(s[j + 2])) &&
                        std::isdigit(static_cast<unsigned char>(s[j + 3])) && s.compare(j + 4, 5, " msec") == 0;
    if (number) {
      out += "# msec";
      i = j + 9;
    } else if (j > i) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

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
  std::string masked = mask_times(out);
  EXPECT_EQ(masked,
            "Tests of dbuff_rand_dpr32...\n"
            "dbuff_rand_dpr32 exec time: # msec\ncopy (5000,5000) to host time: # msec\n"
            "dbuff_rand_dpr32n exec time: # msec\ncopy (5000,5000) to host time: # msec\n");
}

// ---- Large grids and buffers: no index wraps ----

#ifdef KELCUDA_HOSTEMU
namespace {

// Runs kernel body f as each of the given global thread indices of a grid
// of nblocks x nthreads, without launching the whole grid.
template <typename F>
void as_threads(unsigned nblocks, unsigned nthreads, std::initializer_list<long long> globals, F f) {
  for (long long t : globals) {
    const unsigned b = static_cast<unsigned>(t / nthreads), x = static_cast<unsigned>(t % nthreads);
    kelcuda::hostemu::as_thread(dim3(nblocks), dim3(nthreads), uint3{b, 0, 0}, uint3{x, 0, 0}, f);
  }
}

}  // namespace

// The grid-stride loop visits exactly i0, i0 + G, ... below N for the
// largest grids the runtime accepts: a 32-bit index or stride would wrap.
TEST(kelcuarray_dops, grid_stride_visits_only_indices_inside_the_buffer) {
  const long long imax = 2147483647;
  struct {
    unsigned nblocks, nthreads;
    long long N, thread;
  } cases[] = {{0x7fffffffu, 1024, imax, imax * 1024 + 1023},  // the last thread of the largest grid
               {0x7fffffffu, 1, 64, 5},
               {1u << 21, 1024, 64, 3},  // stride 2^31: INT_MIN as an int
               {1u << 21, 1024, imax, (1LL << 31) - 1},
               {10, 512, imax, 5119},
               {(imax + 128) / 128, 128, imax, imax - 1}};
  for (auto& c : cases) {
    const long long G = static_cast<long long>(c.nblocks) * c.nthreads;
    const long long count = c.thread < c.N ? (c.N - 1 - c.thread) / G + 1 : 0;
    std::vector<long long> seen;
    long long visits = 0;
    bool runaway = false;
    as_threads(c.nblocks, c.nthreads, {c.thread}, [&] {
      try {
        kelcuda::detail::grid_stride(c.N, [&](long long i) {
          if (++visits > count) throw visits;  // a wrapped index would loop on
          if (seen.size() < 4)
            seen.push_back(i);
          else
            seen.back() = i;  // keep the first three and the last
        });
      } catch (long long) {
        runaway = true;
      }
    });
    EXPECT_FALSE(runaway) << c.nblocks << " x " << c.nthreads << " thread " << c.thread;
    std::vector<long long> expected;
    for (long long k = 0; k < count && k < 3; ++k) expected.push_back(c.thread + k * G);
    if (count > 3) expected.push_back(c.thread + (count - 1) * G);
    EXPECT_EQ(seen, expected) << c.nblocks << " x " << c.nthreads << " thread " << c.thread;
  }
}

// dbuff_setall's kernel on a small buffer with the grids (2^21, 1024) and
// (INT_MAX, 1): the working threads write their elements and nothing else.
TEST(kelcuarray_dops, setall_kernel_with_huge_grids_stays_inside_the_buffer) {
  const int N = 64;
  struct {
    unsigned nblocks, nthreads;
  } grids[] = {{1u << 21, 1024}, {0x7fffffffu, 1}};
  for (auto& g : grids) {
    std::vector<float> buf(N + 2 * N, -1.0f);  // guards of N elements on each side
    float* d = buf.data() + N;
    for (long long t = 0; t < N; ++t)
      as_threads(g.nblocks, g.nthreads, {t}, [&] { dbuff_setall_kf<float>(d, N, 2.0f); });
    const long long G = static_cast<long long>(g.nblocks) * g.nthreads;
    as_threads(g.nblocks, g.nthreads, {G - 1, G / 2}, [&] { dbuff_setall_kf<float>(d, N, 9.0f); });
    for (int i = 0; i < 3 * N; ++i)
      EXPECT_EQ(buf[i], (i >= N && i < 2 * N) ? 2.0f : -1.0f) << g.nblocks << " x " << g.nthreads << " at " << i - N;
  }
}

// The reductions at N = INT_MAX: the last threads finish their loops
// without wrapping (zeros in, zeros out).
TEST(kelcuarray_dops, reduction_kernels_at_int_max_finish_inside_the_buffer) {
  const int N = 2147483647;
  kelcu_test::sparse_array<float> big(static_cast<size_t>(N));
  big.get()[N - 1] = 5.0f;
  const kelcu_geometry gs = dbuff_sum_geometry(N), gm = dbuff_minmax_geometry(N);
  const long long Gs = 1LL * gs.nblocks * gs.nthreads, Gm = 1LL * gm.nblocks * gm.nthreads;
  std::vector<float> partial(Gs, -1.0f), maxs(Gm, -1.0f), mins(Gm, -1.0f);
  const long long owner_s = (N - 1) % Gs, owner_m = (N - 1) % Gm;
  as_threads(gs.nblocks, gs.nthreads, {Gs - 1, owner_s}, [&] { dbuff_sum_kf<float>(big.get(), N, partial.data()); });
  as_threads(gm.nblocks, gm.nthreads, {Gm - 1, owner_m},
             [&] { dbuff_minmax_kf<float>(big.get(), N, maxs.data(), mins.data()); });
  EXPECT_EQ(partial[owner_s], 5.0f);
  EXPECT_EQ(maxs[owner_m], 5.0f);
  EXPECT_EQ(mins[owner_m], 0.0f);
  if (owner_s != Gs - 1) {
    EXPECT_EQ(partial[Gs - 1], 0.0f);
  }
  if (owner_m != Gm - 1) {
    EXPECT_EQ(maxs[Gm - 1], 0.0f);
  }
}

// The LCG fills' kernel where N + G passes 2^31: thread G - 1 writes
// elements G - 1 and 2G - 1, then stops (3G - 1 wraps negative in 32 bits).
TEST(dbuff_rand_dpr32, kernel_where_n_plus_g_passes_int_max_stays_inside_the_buffer) {
  const int N = 2147483647;
  const unsigned nblocks = 1u << 21, nthreads = 500;
  const long long G = 1LL * nblocks * nthreads;
  kelcu_test::sparse_array<float> big(static_cast<size_t>(N));
  kelcu_test::sparse_array<int> seeds(static_cast<size_t>(G));
  seeds.get()[G - 1] = 402193;  // steps to 446249026, as the first element from seed 15
  as_threads(nblocks, nthreads, {G - 1}, [&] { dbuff_rand_dpr32_kf(big.get(), N, seeds.get()); });
  EXPECT_NEAR(big.get()[G - 1], 0.8312036f, 1e-7f);
  EXPECT_GT(big.get()[2 * G - 1], 0.0f);
  EXPECT_EQ(big.get()[G - 2], 0.0f);
}
#endif

// ---- Errors that belong to the call ----

namespace {

// The caller's own kernel.
__global__ void callers_kf(float* d, int n) {
  if (static_cast<int>(threadIdx.x) < n) d[threadIdx.x] = 0.0f;
}

// Leaves an error pending the way a caller's own bad launch would (more
// threads per block than a device has).
void leave_a_stale_error() { KELCU_LAUNCH(callers_kf, 1, 2048)(nullptr, 0); }

}  // namespace

// An error left pending by earlier work is printed with the wrapper's line,
// but the result is the correct one, and afterwards nothing is pending
// while kelcu_reported_error() still tells the caller of it.
TEST(kelcuarray_dops, a_stale_error_neither_zeroes_a_result_nor_fails_the_call) {
  KELCU_REQUIRE_DEVICE();
  const int N = 5000;
  device_buffer<float> d(iota_floats(N));
  const std::string stale = kelcu_test::describe(cudaErrorInvalidConfiguration) + "\n";
  float s = 0, mn = -1, mx = -1;
  int seed = 15;
  struct {
    const char* prefix;
    std::function<void()> call;
  } calls[] = {
      {"kelcu::dbuff_sum error: ", [&] { s = dbuff_sum(d.get(), N); }},
      {"kelcu::dbuff_minmax error: ", [&] { dbuff_minmax(d.get(), N, &mn, &mx); }},
      {"kelcu::dbuff_setall error: ", [&] { dbuff_setall(d.get(), 3, 1.5f, 1, 32); }},
      {"kelcu::dbuff_rand_dpr32 error: ", [&] { dbuff_rand_dpr32(d.get() + 10, 4, &seed, 1, 4); }},
  };
  for (auto& c : calls) {
    leave_a_stale_error();
    EXPECT_EQ(captured(c.call), c.prefix + stale);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.prefix;
    EXPECT_EQ(kelcuda::kelcu_reported_error(), cudaErrorInvalidConfiguration) << c.prefix;
    EXPECT_EQ(kelcuda::kelcu_reported_error(), cudaSuccess) << "reading it clears it";
  }
  EXPECT_EQ(s, 12497500.0f);
  EXPECT_EQ(mn, 0.0f);
  EXPECT_EQ(mx, 4999.0f);
  EXPECT_EQ(seed, 297902397) << "the fill ran and advanced the seed";
  std::vector<float> back = d.read();
  EXPECT_EQ(back[0], 1.5f);
  EXPECT_NEAR(back[10], 0.8312036f, 1e-7f);
}

// The operations exist for double and int too, with exact answers.
template <typename T>
class dops_types : public ::testing::Test {};
using dops_element_types = ::testing::Types<float, double, int>;
TYPED_TEST_SUITE(dops_types, dops_element_types);

TYPED_TEST(dops_types, sum_minmax_and_setall) {
  KELCU_REQUIRE_DEVICE();
  using T = TypeParam;
  const int N = 3001;
  std::vector<T> v(N);
  for (int i = 0; i < N; ++i) v[i] = static_cast<T>((i * 37) % 1000 - 300);  // -300 ... 699
  long long exact = 0;
  for (int i = 0; i < N; ++i) exact += (i * 37) % 1000 - 300;
  device_buffer<T> d(v);
  EXPECT_EQ(dbuff_sum(d.get(), N), static_cast<T>(exact));
  T mn = 0, mx = 0;
  dbuff_minmax(d.get(), N, &mn, &mx);
  EXPECT_EQ(mn, static_cast<T>(-300));
  EXPECT_EQ(mx, static_cast<T>(699));
  dbuff_setall(d.get(), N, static_cast<T>(7), 4, 64);
  EXPECT_EQ(d.read(), std::vector<T>(N, static_cast<T>(7)));
}

// More threads than 32-bit seed derivation can count: a clear line,
// nothing launched, the seed and the buffer as they were.
TEST(dbuff_rand_dpr32, a_geometry_past_int_max_threads_is_refused_with_a_line) {
  KELCU_REQUIRE_DEVICE();
  device_buffer<float> d(std::vector<float>(8, -1.0f));
  int seed = 15;
  for (auto geom : {std::pair<int, int>{(1 << 21) + 1, 1024}, {0x7fffffff, 2}}) {
    std::string out = captured([&] { dbuff_rand_dpr32n(d.get(), 8, &seed, geom.first, geom.second); });
    EXPECT_EQ(out,
              "kelcu::dbuff_rand_dpr32 error: launch geometry has more than 2147483647 threads (nblocks x nthreads), "
              "one seed each\n");
  }
  EXPECT_EQ(seed, 15);
  EXPECT_EQ(d.read(), std::vector<float>(8, -1.0f));
}

// A full disk: the self-test says its records are incomplete.
TEST(dbuff_rand_dpr32, self_test_reports_a_failed_write) {
  KELCU_REQUIRE_DEVICE();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  char dir[] = "/tmp/kelcu_fulldisk_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  ASSERT_EQ(mkdir((base + "/test_scripts").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/full", (base + "/test_scripts/test_dbuff_rand_dpr32.bin").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  const size_t live = kelcu_test::live_allocations();
  std::string out = captured([] { test_dbuff_rand_dpr32(); });
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(kelcu_test::live_allocations(), live);
  std::remove((base + "/test_scripts/test_dbuff_rand_dpr32.bin").c_str());
  std::remove((base + "/test_scripts").c_str());
  std::remove(dir);
  const std::string last =
      "Error: Could not write ./test_scripts/test_dbuff_rand_dpr32.bin (the records are incomplete).\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

#ifdef KELCUDA_HOSTEMU
// Each allocation and copy of the LCG self-test fails in turn: it says so,
// writes no record from a fill that did not run, and leaks nothing.
TEST(dbuff_rand_dpr32, self_test_under_every_failure_point) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "seven 25M-element runs: too slow under a sanitizer; the plain build covers it";
#endif
  kelcu_test::emu_restore restore;
  char dir[] = "/tmp/kelcu_selffault_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir, file = base + "/test_scripts/test_dbuff_rand_dpr32.bin";
  ASSERT_EQ(mkdir((base + "/test_scripts").c_str(), 0700), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  const size_t live = kelcuda::hostemu::live_blocks();
  const std::string incomplete =
      "Error: Could not write ./test_scripts/test_dbuff_rand_dpr32.bin (the records are incomplete).\n";
  std::string out;
  int runs = kelcu_test::each_fault([&] { out = captured([] { test_dbuff_rand_dpr32(); }); },
                                    [&](char kind, int k) {
                                      EXPECT_NE(out.find(" error"), std::string::npos) << kind << k << out;
                                      EXPECT_NE(out.find(incomplete), std::string::npos) << kind << k << out;
                                      EXPECT_EQ(kelcuda::hostemu::live_blocks(), live) << kind << k;
                                    });
  EXPECT_EQ(out.find("rror"), std::string::npos) << "the unfailed run reports nothing";
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(runs, 7) << "three allocations (buffer, two seed arrays), four copies";
  std::remove(file.c_str());
  std::remove((base + "/test_scripts").c_str());
  std::remove(dir);
}
#endif

// Long per-thread runs (the loads-in-flight loop and its tail) give the
// plain strided loop's result, NaNs and all: a NaN replaces nothing except
// as a thread's first element.
TEST(kelcuarray_dops, minmax_with_long_runs_matches_the_strided_model) {
  KELCU_REQUIRE_DEVICE();
  const int N = 100003;
  std::vector<float> v(N);
  for (int i = 0; i < N; ++i) v[i] = (i % 37 == 5) ? NAN : std::sin(0.37f * i) * (1 + i % 1001);
  const kelcu_geometry g = dbuff_minmax_geometry(N);
  const int G = g.nblocks * g.nthreads;
  float mx = 0, mn = 0;
  for (int t = 0; t < G; ++t) {
    float tmx = v[t], tmn = v[t];
    for (int i = t + G; i < N; i += G) {
      if (v[i] > tmx) tmx = v[i];
      if (v[i] < tmn) tmn = v[i];
    }
    if (t == 0 || tmx > mx) mx = tmx;
    if (t == 0 || tmn < mn) mn = tmn;
  }
  device_buffer<float> d(v);
  float gmn = 0, gmx = 0;
  dbuff_minmax(d.get(), N, &gmn, &gmx);
  EXPECT_EQ(std::memcmp(&gmx, &mx, sizeof mx), 0) << gmx << " vs " << mx;
  EXPECT_EQ(std::memcmp(&gmn, &mn, sizeof mn), 0) << gmn << " vs " << mn;
}
