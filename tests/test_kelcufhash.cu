#include <cmath>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcufhash.hpp"

using namespace kelcuda::random::fhash;

TEST(kelcufhash, values_in_single_precision) {
  struct {
    float x, expect;
  } one[] = {{0.0f, 0.6432f}, {1.0f, 0.8328f}, {-1.0f, 0.8328f}, {0.5f, 0.8072f}, {2.0f, 0.6552f}, {12345.0f, 0.7858f}};
  for (auto& c : one) EXPECT_EQ(fhash1d_su(c.x), c.expect) << c.x;
  EXPECT_EQ(fhash1d_su(12345.0f), fhash1d_su(2345.0f));
  EXPECT_EQ(fhash3d_su(0, 0, 0), 0.0656f);
  EXPECT_EQ(fhash3d_su(1, 2, 3), 0.5534f);
  EXPECT_EQ(fhash4d_su(0, 0, 0, 0), 0.959f);
  EXPECT_EQ(fhash4d_su(1, 2, 3, 4), 0.8212f);
  for (float bad : {INFINITY, -INFINITY, NAN}) {
    EXPECT_TRUE(std::isnan(fhash1d_su(bad)));
    EXPECT_TRUE(std::isnan(fhash3d_su(0, 0, bad)));
    EXPECT_TRUE(std::isnan(fhash4d_su(bad, 0, 0, 0)));
  }
}

TEST(kelcufhash, results_stay_in_the_unit_interval) {
  for (int i = -2000; i <= 2000; ++i) {
    float x = i * 3.7f;
    float h1 = fhash1d_su(x), h3 = fhash3d_su(x, -x, 0.5f * x), h4 = fhash4d_su(x, 1, x, -2);
    for (float h : {h1, h3, h4}) {
      EXPECT_GE(h, 0.0f);
      EXPECT_LT(h, 1.0f);
    }
  }
}

namespace {
__host__ __device__ inline void hash_grid(float* out, int n) {
  for (int i = 0; i < n; ++i) {
    float x = 0.37f * i - 11.0f;
    out[3 * i] = fhash1d_su(x);
    out[3 * i + 1] = fhash3d_su(x, 2.0f * x, -x);
    out[3 * i + 2] = fhash4d_su(x, 1.5f, x, 7.0f);
  }
}
__global__ void hash_grid_kf(float* out, int n) { hash_grid(out, n); }
}  // namespace

// The device uses unfused round-to-nearest operations, so the values agree.
TEST(kelcufhash, device_gives_the_host_values) {
  KELCU_REQUIRE_DEVICE();
  const int n = 64;
  std::vector<float> host(3 * n);
  hash_grid(host.data(), n);
  kelcu_test::device_buffer<float> d(std::vector<float>(3 * n, -1.0f));
  KELCU_LAUNCH(hash_grid_kf, 1, 1)(d.get(), n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(d.read(), host);
}
