#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcumath.hpp"

namespace k = kelcuda;

namespace {
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(kelcumath, absolute_values_keep_nan_and_negative_zero) {
  struct {
    double in, out;
  } d[] = {{-2.5, 2.5}, {2.5, 2.5}, {-0.0, -0.0}, {0.0, 0.0}, {-INFINITY, INFINITY}};
  for (auto& c : d) EXPECT_TRUE(same_bits(k::dabs(c.in), c.out)) << c.in;
  EXPECT_TRUE(same_bits(k::fabs(-0.0f), -0.0f));
  EXPECT_EQ(k::fabs(-3.25f), 3.25f);
  float payload_nan;
  unsigned int bits = 0xFFC00123u;  // a negative NaN with a payload
  std::memcpy(&payload_nan, &bits, 4);
  EXPECT_TRUE(same_bits(k::fabs(payload_nan), payload_nan));
  EXPECT_TRUE(same_bits(k::dabs(-kNaN), -kNaN));
}

TEST(kelcumath, floating_mod_wraps_into_the_divisor_range) {
  struct {
    double a, b, r;
  } d[] = {{-1.0, 3.0, 2.0}, {7.5, 2.0, 1.5}, {-1e-20, 1.0, 1.0}, {-7.5, 2.0, 0.5}, {6.0, 3.0, 0.0}};
  for (auto& c : d) EXPECT_EQ(k::mod(c.a, c.b), c.r) << c.a << " mod " << c.b;
  EXPECT_TRUE(std::isnan(k::mod(1.0, 0.0)));
  EXPECT_TRUE(std::isnan(k::mod(std::numeric_limits<double>::infinity(), 2.0)));
  EXPECT_EQ(k::mod(-1.0f, 3.0f), 2.0f);
  EXPECT_EQ(k::mod(-1e-10f, 1.0f), 1.0f);
  EXPECT_TRUE(std::isnan(k::mod(1.0f, 0.0f)));
}

TEST(kelcumath, integer_mod_and_truediv) {
  struct {
    long a, b, mod, div;
  } cases[] = {
      {-7, 3, 2, -3},  {6, 3, 0, 2},   {7, 2, 1, 3},  {-7, 2, 1, -4}, {7, -2, 1, -4},
      {-7, -2, -3, 3}, {-6, 3, 0, -2}, {0, -3, 0, 0}, {6, -3, 0, -2}, {5, 1, 0, 5},
  };
  for (auto& c : cases) {
    int a = static_cast<int>(c.a), b = static_cast<int>(c.b);
    EXPECT_EQ(k::mod(a, b), c.mod) << c.a << " mod " << c.b;
    EXPECT_EQ(k::mod(c.a, c.b), c.mod) << c.a << " mod " << c.b << " (long)";
    EXPECT_EQ(k::truediv(a, b), c.div) << c.a << " / " << c.b;
    EXPECT_EQ(k::truediv(c.a, c.b), c.div) << c.a << " / " << c.b << " (long)";
  }
  EXPECT_EQ(k::truediv(5, 0), 0);
  EXPECT_EQ(k::truediv(5L, 0L), 0L);
  const long p40 = 1L << 40;
  EXPECT_EQ(k::mod(-p40 - 1, p40), p40 - 1);
  EXPECT_EQ(k::truediv(-p40 - 1, p40), -2L);
  EXPECT_EQ(k::truediv(-3 * p40, p40), -3L);
  // The extremes stay defined: no trap, no overflow.
  EXPECT_EQ(k::mod(INT_MIN, -1), 0);
  EXPECT_EQ(k::truediv(INT_MIN, 1), INT_MIN);
  EXPECT_EQ(k::truediv(INT_MIN, 3), -715827883);
  EXPECT_EQ(k::truediv(INT_MAX, -1), -INT_MAX);
}

// Near the type's minimum: r + b is kept wherever it is representable (down
// to the minimum itself); below it the truncated remainder r comes back.
// UBSan checks that no step overflows.
TEST(kelcumath, integer_mod_at_the_extremes_is_defined) {
  const int p30 = 1 << 30;
  struct {
    int a, b, r;
  } ints[] = {
      {-1, INT_MIN, -1},
      {INT_MIN + 1, INT_MIN, INT_MIN + 1},
      {INT_MIN, INT_MIN, 0},
      {INT_MAX, INT_MIN, INT_MAX},
      {-5, INT_MIN, -5},
      {INT_MIN, INT_MAX, INT_MAX - 1},
      {INT_MIN, -INT_MAX, INT_MIN},  // r + b is exactly the minimum
      {INT_MIN, -2, 0},
      {INT_MIN, 3, 1},
      {INT_MAX, -3, 1},
      {-3, -p30, -p30 - 3},
      {-p30 + 1, -p30 - 1, INT_MIN},
      {-p30, -p30 - 1, -p30},
  };
  for (auto& c : ints) EXPECT_EQ(k::mod(c.a, c.b), c.r) << c.a << " mod " << c.b;
  const long p62 = 1L << 62;
  struct {
    long a, b, r;
  } longs[] = {
      {-1, LONG_MIN, -1},
      {LONG_MIN + 1, LONG_MIN, LONG_MIN + 1},
      {LONG_MIN, LONG_MIN, 0},
      {LONG_MAX, LONG_MIN, LONG_MAX},
      {LONG_MIN, LONG_MAX, LONG_MAX - 1},
      {LONG_MIN, -LONG_MAX, LONG_MIN},
      {LONG_MIN, 3, 1},
      {LONG_MIN, -1, 0},
      {-p62 + 1, -p62 - 1, LONG_MIN},
      {-p62, -p62 - 1, -p62},
  };
  for (auto& c : longs) EXPECT_EQ(k::mod(c.a, c.b), c.r) << c.a << " mod " << c.b;
}

TEST(kelcumath, min_max_step_over_nan_and_break_ties_by_position) {
  EXPECT_EQ(k::min(kNaN, 3.0), 3.0);
  EXPECT_EQ(k::min(3.0, kNaN), 3.0);
  EXPECT_EQ(k::max(kNaN, 3.0), 3.0);
  EXPECT_EQ(k::max(3.0, kNaN), 3.0);
  EXPECT_EQ(k::min(2.0f, -1.0f), -1.0f);
  EXPECT_EQ(k::max(2.0f, -1.0f), 2.0f);
  EXPECT_TRUE(std::isnan(k::min(kNaNf, kNaNf)));
  EXPECT_TRUE(same_bits(k::min(0.0, -0.0), 0.0));
  EXPECT_TRUE(same_bits(k::max(0.0, -0.0), -0.0));
  EXPECT_TRUE(same_bits(k::min(-0.0f, 0.0f), -0.0f));
  EXPECT_TRUE(same_bits(k::max(-0.0f, 0.0f), 0.0f));
}

TEST(kelcumath, arg_quadrants_axes_and_degenerate_magnitudes) {
  const double two_pi = 2.0 * k::pi;
  struct {
    double a, b, t;
  } cases[] = {
      {0, 0, 0},
      {1, 0, std::atan2(1.0, 0.0)},  // the library's atan2, not its own pi / 2
      {0, -1, std::atan2(0.0, -1.0)},
      {0, 1, 0},
      {1, 1, std::atan2(1.0, 1.0)},
      {1, -1, std::atan2(1.0, -1.0)},
      {-1, -1, std::atan2(-1.0, -1.0) + two_pi},
      {-1, 1, std::atan2(-1.0, 1.0) + two_pi},
      {kNaN, 1, 0},
      {1e-170, 1e-170, 0},  // the sum of squares underflows
  };
  for (auto& c : cases) EXPECT_EQ(k::arg(c.a, c.b), c.t) << c.a << ", " << c.b;
  EXPECT_EQ(k::arg(-1.0, 0.0), std::atan2(-1.0, 0.0) + two_pi);
  EXPECT_TRUE(same_bits(k::arg(-0.0, 1.0), -0.0));
  EXPECT_EQ(k::argf(1e-23f, 1e-23f), 0.0);
  EXPECT_EQ(k::argf(0.0f, 0.0f), 0.0);
  // argf widens the float angle and adds the double 2 pi: not a float value.
  double t = k::argf(-1.0f, 0.0f);
  EXPECT_EQ(t, static_cast<double>(std::atan2(-1.0f, 0.0f)) + two_pi);
  EXPECT_NE(t, static_cast<double>(static_cast<float>(t)));
}

TEST(kelcumath, azimuth_and_elevation) {
  struct {
    double x, y, z, az, el;
  } cases[] = {
      {0, 1, 0, 0, 0},         {1, 0, 0, std::atan2(1.0, 0.0), 0},
      {0, 0, 5, 0, k::pi / 2}, {0, 0, -5, 0, -k::pi / 2},
      {0, 0, 0, 0, 0},         {kNaN, 1, 1, 0, 0},
      {1, 1, kNaN, 0, 0},      {0, 1, 1, 0, std::atan(1.0)},
  };
  for (auto& c : cases) {
    double az = 9, el = 9;
    k::get_azel(c.x, c.y, c.z, az, el);
    EXPECT_EQ(az, c.az) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(el, c.el) << c.x << "," << c.y << "," << c.z;
    double paz = 9, pel = 9;
    k::get_azel(c.x, c.y, c.z, &paz, static_cast<double*>(nullptr));
    EXPECT_EQ(paz, c.az);
    k::get_azel(c.x, c.y, c.z, static_cast<double*>(nullptr), &pel);
    EXPECT_EQ(pel, c.el);
    k::get_azel(c.x, c.y, c.z, static_cast<double*>(nullptr), static_cast<double*>(nullptr));
  }
  float az = 9, el = 9;
  k::get_azelf(0, 0, -2, az, el);
  EXPECT_EQ(az, 0.0f);
  EXPECT_EQ(el, -k::pif / 2);
  k::get_azelf(-1, 0, 0, az, el);
  EXPECT_EQ(az, static_cast<float>(k::argf(-1.0f, 0.0f)));
  EXPECT_EQ(el, 0.0f);
  // Outputs that alias the inputs still see the inputs' values.
  float x = 1, y = 0, z = 0;
  k::get_azelf(x, y, z, x, y);
  EXPECT_EQ(x, static_cast<float>(k::argf(1.0f, 0.0f)));
  EXPECT_EQ(y, 0.0f);
}

TEST(kelcumath, self_test_line) {
  EXPECT_EQ(kelcu_test::captured([] { k::test_kelcumath1(); }), "pi = 3.1415926535897936\n");
}

namespace {
struct math_record {
  double d[12];
  float f[6];
  long l[9];
  int i[3];
};
__host__ __device__ inline void math_values(math_record* r) {
  r->d[0] = k::dabs(-2.5);
  r->d[1] = k::mod(-1.0, 3.0);
  r->d[2] = k::mod(-1e-20, 1.0);
  r->d[3] = k::min(2.0, -0.0);
  r->d[4] = k::max(-1.0, 4.0);
  r->d[5] = k::arg(-1.0, -1.0);
  r->d[6] = k::argf(-1.0f, 0.5f);
  k::get_azel(1.0, 2.0, 3.0, &r->d[7], &r->d[8]);
  k::get_azel(0.0, 0.0, -1.0, r->d[9], r->d[10]);
  r->d[11] = k::arg(3.0, 4.0);
  r->f[0] = k::fabs(-1.5f);
  r->f[1] = k::mod(-0.25f, 1.0f);
  r->f[2] = k::min(3.0f, 1.0f);
  r->f[3] = k::max(3.0f, 1.0f);
  k::get_azelf(1.0f, 2.0f, 3.0f, r->f[4], r->f[5]);
  r->l[0] = k::mod(-7, 3);
  r->l[1] = k::mod(-(1L << 40) - 1, 1L << 40);
  r->l[2] = k::truediv(-7, 2);
  r->l[3] = k::truediv(-(1L << 40) - 1, 1L << 40);
  r->l[4] = k::truediv(-6, 3);
  r->l[5] = k::truediv(5, 0);
  r->l[6] = k::mod(LONG_MIN + 1, LONG_MIN);
  r->l[7] = k::mod(LONG_MIN, -LONG_MAX);
  r->l[8] = k::mod(LONG_MIN, 3L);
  r->i[0] = k::mod(-1, INT_MIN);
  r->i[1] = k::mod(INT_MIN, -INT_MAX);
  r->i[2] = k::mod(INT_MIN, -1);
}
__global__ void math_values_kf(math_record* r) { math_values(r); }

// The exact entries from the definitions; those through atan2 and atan in
// mpmath, with the library's 2 pi (one ulp above the nearest double) added
// to negative angles (tests/known_answers.py). argf and get_azelf take
// their angles in float.
constexpr math_record math_expected = {
    {2.5, 2.0, 1.0, -0.0, 4.0, 3.9269908169872423, 5.176036589385497, 0.4636476090008061, 0.9302740141154721, 0.0,
     -1.5707963267948968, 0.6435011087932844},
    {1.5f, 0.75f, 1.0f, 3.0f, 0.463647604f, 0.93027401f},
    {2, (1L << 40) - 1, -4, -2, -2, 0, LONG_MIN + 1, LONG_MIN, 1},
    {-1, INT_MIN, 0},
};
// Entries whose last bits depend on the math library's atan2 and atan.
constexpr bool math_libm_d[12] = {false, false, false, false, false, true, true, true, true, false, false, true};
constexpr bool math_libm_f[6] = {false, false, false, false, true, true};
}  // namespace

TEST(kelcumath, host_and_kernel_give_the_known_values) {
  kelcu_test::check_host_and_kernel(math_values, math_values_kf, [](const math_record& r, bool device_math) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.l[i], math_expected.l[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.i[i], math_expected.i[i]) << i;
    for (int i = 0; i < 12; ++i) {
      if (math_libm_d[i] || device_math)
        EXPECT_TRUE(kelcu_test::close_to(r.d[i], math_expected.d[i], math_libm_d[i] && i == 6 ? 2e-7 : 1e-15)) << i;
      else
        EXPECT_TRUE(same_bits(r.d[i], math_expected.d[i])) << i << ": " << r.d[i];
    }
    for (int i = 0; i < 6; ++i) {
      if (math_libm_f[i] || device_math)
        EXPECT_TRUE(kelcu_test::close_to(r.f[i], math_expected.f[i], 4e-7)) << i;
      else
        EXPECT_TRUE(same_bits(r.f[i], math_expected.f[i])) << i << ": " << r.f[i];
    }
  });
}
