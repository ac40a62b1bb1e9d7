// cucomp128 and cucomp64: arithmetic, comparisons, predicates and the
// elementary functions, each case run for both types where it applies.
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelcu_comp128.hpp"
#include "kelcu_comp64.hpp"
#include "kelcu_cudatypes.hpp"
#include "kelcu_testutil.hpp"

using namespace kelcuda::cmp;

template <class C>
class complex_type : public ::testing::Test {};
using complex_types = ::testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(complex_type, complex_types);

namespace {
template <class C>
::testing::AssertionResult is(const C& z, double re, double im) {
  if (static_cast<double>(z.re) == re && static_cast<double>(z.im) == im) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << z.re << ", " << z.im << ") instead of (" << re << ", " << im << ")";
}
template <class C>
::testing::AssertionResult near(const C& z, double re, double im, double tol) {
  if (std::fabs(z.re - re) <= tol && std::fabs(z.im - im) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << z.re << ", " << z.im << ") not near (" << re << ", " << im << ")";
}
template <class C>
double eps() {
  return std::is_same<C, cucomp64>::value ? 2e-6 : 1e-14;
}
}  // namespace

TYPED_TEST(complex_type, layout_constructors_and_index) {
  using C = TypeParam;
  using T = typename C::value_type;
  static_assert(sizeof(C) == 2 * sizeof(T), "two parts only");
  C z;
  EXPECT_TRUE(is(z, 0, 0));
  EXPECT_TRUE(is(C(2.5), 2.5, 0));
  EXPECT_EQ(static_cast<void*>(&z.re), static_cast<void*>(&z));
  EXPECT_EQ(&z.im, &z.re + 1);
  C w(1, 2);
  w = T(3);
  EXPECT_TRUE(is(w, 3, 0));
  C v(4, 5);
  for (int k : {1, 2, -1, 7}) EXPECT_EQ(&v[k], &v.im) << k;
  int zero = 0;
  EXPECT_EQ(&v[zero], &v.re);
  v[zero] = T(9);
  EXPECT_EQ(v.re, T(9));
  const C& cv = v;
  EXPECT_EQ(&cv[0], &v.re);
  EXPECT_EQ(&cv[3], &v.im);
  // Value indices on a modifiable number write through.
  static_assert(std::is_same<decltype(std::declval<C&>()[0]), T&>::value, "z[0] is the real part, writable");
  C u(1, 2);
  u[0] = T(6);
  u[1] = T(-3);
  u[2L] += T(1);
  const int k0 = 0;
  u[k0] *= T(2);
  EXPECT_TRUE(is(u, 12, -2));
}

TYPED_TEST(complex_type, arithmetic_mixed_scalars_and_aliasing) {
  using C = TypeParam;
  using T = typename C::value_type;
  const C a(1, 1), b(1, -1);
  EXPECT_TRUE(is(a * b, 2, 0));
  EXPECT_TRUE(is(a / b, 0, 1));
  EXPECT_TRUE(is(a + b, 2, 0));
  EXPECT_TRUE(is(a - b, 0, 2));
  C q = a / C();
  EXPECT_TRUE(std::isnan(q.re) && std::isnan(q.im));
  EXPECT_TRUE(is(T(2) - C(1, 3), 1, -3));
  EXPECT_TRUE(is(T(2) / C(0, 1), 0, -2));
  EXPECT_TRUE(is(C(1, 3) + T(2), 3, 3));
  EXPECT_TRUE(is(T(2) + C(1, 3), 3, 3));
  EXPECT_TRUE(is(C(1, 3) - T(2), -1, 3));
  EXPECT_TRUE(is(C(1, 3) * T(2), 2, 6));
  EXPECT_TRUE(is(T(2) * C(1, 3), 2, 6));
  EXPECT_TRUE(is(C(1, 3) / T(2), 0.5, 1.5));
  EXPECT_TRUE(is(C(1, 3) * 2, 2, 6)) << "an int scalar converts";
  EXPECT_TRUE(is(-C(1, 2), -1, -2));
  EXPECT_TRUE(is(C(1, 2).conj(), 1, -2));
  EXPECT_TRUE(is(conj(C(1, 2)), 1, -2));
  C z(1, 2);
  z *= z;
  EXPECT_TRUE(is(z, -3, 4));
  z = C(3, -7);
  z /= z;
  EXPECT_TRUE(is(z, 1, 0));
  z = C(3, -7);
  z -= z;
  EXPECT_TRUE(is(z, 0, 0));
  z = C(3, -7);
  z += z;
  EXPECT_TRUE(is(z, 6, -14));
  z = C(2, 4);
  z *= z.im;  // the scalar is read before either part changes
  EXPECT_TRUE(is(z, 8, 16));
  z = C(2, 4);
  z /= z.re;
  EXPECT_TRUE(is(z, 1, 2));
  z = C(2, 4);
  z += T(1);
  z -= T(3);
  EXPECT_TRUE(is(z, 0, 4));
  EXPECT_EQ(real(C(5, 6)), T(5));
  EXPECT_EQ(imag(C(5, 6)), T(6));
}

TYPED_TEST(complex_type, lexicographic_comparisons) {
  using C = TypeParam;
  using T = typename C::value_type;
  EXPECT_TRUE(C(1, 2) < C(1, 3));
  EXPECT_TRUE(C(1, 3) > C(1, 2));
  EXPECT_TRUE(C(0, 5) < C(1, 0));
  EXPECT_TRUE(C(2, -9) > C(1, 9));
  EXPECT_TRUE(C(1, 2) >= C(1, 2));
  EXPECT_TRUE(C(1, 2) <= C(1, 2));
  EXPECT_FALSE(C(1, 2) < C(1, 2));
  EXPECT_TRUE(C(T(0), T(-0.0)) == C(T(-0.0), T(0)));
  const T n = std::numeric_limits<T>::quiet_NaN();
  for (const C& x : {C(n, 1), C(1, n)}) {
    for (const C& y : {C(1, 1), C(n, 1), x}) {
      EXPECT_FALSE(x == y);
      EXPECT_TRUE(x != y);
      EXPECT_FALSE(x < y || x > y || x <= y || x >= y) << "a NaN in a compared part";
    }
  }
  EXPECT_TRUE(C(0, n) < C(1, 0)) << "the imaginary part is not compared when the real parts decide";
}

TYPED_TEST(complex_type, predicates_argument_and_magnitude) {
  using C = TypeParam;
  using T = typename C::value_type;
  const T n = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
  EXPECT_TRUE(C().isreal() && C().isimag() && C().iszero());
  EXPECT_TRUE(C(T(-0.0), T(-0.0)).iszero());
  EXPECT_FALSE(C(n, 0).iszero());
  EXPECT_TRUE(C(n, 0).isnan());
  EXPECT_TRUE(C(0, n).isnan());
  EXPECT_FALSE(C(1, 2).isnan());
  EXPECT_TRUE(C(inf, 0).isinf());
  EXPECT_TRUE(C(0, -inf).isinf());
  EXPECT_FALSE(C(std::numeric_limits<T>::max(), 0).isinf());
  const T tiny = std::is_same<T, double>::value ? T(1e-300) : T(1e-30);
  EXPECT_FALSE(C(1, tiny).isreal());
  EXPECT_TRUE(C(0, 3).isimag());
  const double two_pi = 2.0 * kelcuda::pi;
  struct {
    double re, im, angle;
  } cases[] = {{1, 0, 0},
               {0, 1, std::atan2(1.0, 0.0)},
               {-1, 0, std::atan2(0.0, -1.0)},
               {0, -1, std::atan2(-1.0, 0.0) + two_pi},
               {1, 1, std::atan2(1.0, 1.0)},
               {0, 0, 0}};
  for (auto& c : cases) {
    C z(static_cast<T>(c.re), static_cast<T>(c.im));
    EXPECT_EQ(z.arg(), static_cast<T>(std::is_same<T, double>::value
                                          ? c.angle
                                          : kelcuda::argf(static_cast<float>(c.im), static_cast<float>(c.re))));
    EXPECT_NEAR(static_cast<double>(arg(z)), c.angle, eps<C>());
  }
  EXPECT_EQ(C(3, 4).mag(), T(5));
  EXPECT_EQ(abs(C(3, 4)), T(5));
  EXPECT_EQ(C(3, 4).abs(), T(5));
  const T big = std::is_same<T, double>::value ? T(1e200) : T(1e20);
  EXPECT_TRUE(std::isinf(C(big, big).mag())) << "unscaled: the squares overflow";
}

TYPED_TEST(complex_type, special_values_of_the_functions) {
  using C = TypeParam;
  using T = typename C::value_type;
  const T inf = std::numeric_limits<T>::infinity();
  const double e = eps<C>();
  EXPECT_TRUE(is(exp(C()), 1, 0));
  EXPECT_TRUE(near(exp(C(0, static_cast<T>(kelcuda::pi))), -1, 0, e));
  C ei = exp(C(inf, 0));
  EXPECT_EQ(ei.re, inf);
  EXPECT_TRUE(std::isnan(ei.im)) << "inf * sin(0)";
  EXPECT_TRUE(is(log(C(1)), 0, 0));
  EXPECT_TRUE(near(log(C(-1)), 0, kelcuda::pi, e));
  EXPECT_TRUE(near(log(C(0, 1)), 0, kelcuda::pi / 2, e));
  EXPECT_TRUE(near(log(C(0, -1)), 0, 3 * kelcuda::pi / 2, e));
  C l0 = log(C());
  EXPECT_EQ(l0.re, -inf);
  EXPECT_EQ(l0.im, T(0));
  // The cut runs along the positive real axis.
  EXPECT_NEAR(static_cast<double>(log(C(1, T(-1e-6))).im), 2 * kelcuda::pi, 1e-5);
  EXPECT_NEAR(static_cast<double>(log(C(1, T(1e-6))).im), 0.0, 1e-5);
  EXPECT_TRUE(is(sin(C()), 0, 0));
  EXPECT_TRUE(is(cos(C()), 1, 0));
  EXPECT_TRUE(is(tan(C()), 0, 0));
  EXPECT_TRUE(is(sinh(C()), 0, 0));
  EXPECT_TRUE(is(cosh(C()), 1, 0));
  EXPECT_TRUE(is(tanh(C()), 0, 0));
  EXPECT_TRUE(near(sin(C(static_cast<T>(kelcuda::pi / 2))), 1, 0, e));
  EXPECT_TRUE(near(pow(C(2), C(2)), 4, 0, 4 * e));
  EXPECT_TRUE(near(pow(C(0, 1), C(2)), -1, 0, e));
  for (const C& w : {C(), C(2), C(-1, 3), C(std::numeric_limits<T>::quiet_NaN(), 0)})
    EXPECT_TRUE(is(pow(C(), w), 0, 0)) << "pow(0, w) is 0 for every w";
  EXPECT_TRUE(is(pow(C(std::numeric_limits<T>::quiet_NaN(), 1), C(1)), 0, 0));
  EXPECT_TRUE(near(pow(C(3, -2), C()), 1, 0, e));
  EXPECT_TRUE(is(csgn(C(3, 4)), T(3) / T(5), T(4) / T(5)));
  EXPECT_TRUE(is(csgn(C()), 0, 0));
  EXPECT_TRUE(is(csgn(C(-2)), -1, 0));
  for (const C& h : {cosh(C(1000)), sinh(C(1000))}) {
    EXPECT_TRUE(std::isnan(h.re)) << "the complex quotient spreads the NaN";
    EXPECT_TRUE(std::isnan(h.im));
  }
}

// A real on either side of a two-argument function or comparison is the
// complex number (s, 0): the same bits as the complex form, in both
// precisions, with double and int literals.
TYPED_TEST(complex_type, a_real_on_either_side) {
  using C = TypeParam;
  using T = typename C::value_type;
  const C z(T(0.75), T(-1.25)), i(0, 1);
  EXPECT_TRUE(is(pow(z, 2.0), pow(z, C(2)).re, pow(z, C(2)).im));
  EXPECT_TRUE(is(pow(z, 2), pow(z, C(2)).re, pow(z, C(2)).im));
  EXPECT_TRUE(is(pow(2.0, z), pow(C(2), z).re, pow(C(2), z).im));
  EXPECT_TRUE(is(pow(2, z), pow(C(2), z).re, pow(C(2), z).im));
  EXPECT_TRUE(is(pow(z, T(0.5)), pow(z, C(T(0.5))).re, pow(z, C(T(0.5))).im));
  EXPECT_TRUE(near(pow(i, 2.0), -1, 0, eps<C>()));
  EXPECT_TRUE(near(pow(C(3), 2), 9, 0, 8 * eps<C>()));
  // 2^i = cos(ln 2) + i sin(ln 2), from Python's cmath.
  EXPECT_TRUE(near(pow(2.0, i), 0.7692389013639721, 0.6389612763136348, eps<C>()));
  EXPECT_TRUE(is(pow(0.0, z), 0, 0)) << "a zero base gives (0, 0)";
  EXPECT_TRUE(is(pow(C(), 0), 0, 0));

  const C two(2), twoi(2, 1);
  EXPECT_TRUE(2.0 == two && two == 2.0 && 2 == two && two == 2);
  EXPECT_TRUE(2.0 != twoi && twoi != 2 && !(2.0 != two));
  EXPECT_TRUE(twoi > 2.0 && 2.0 < twoi && twoi >= 2 && 2 <= twoi);
  EXPECT_TRUE(3 > twoi && twoi < 3.0 && 2.0 >= two && two <= 2.0);
  EXPECT_FALSE(2.0 > two || two < 2 || 1 >= twoi || twoi <= 1.0);
  const C nan_re(std::numeric_limits<T>::quiet_NaN(), 0);
  EXPECT_FALSE(0.0 == nan_re || nan_re < 1 || 1 > nan_re || nan_re >= 0.0);
  EXPECT_TRUE(0.0 != nan_re);
}

TEST(kelcu_comp, cosh_of_one_to_double_precision) {
  cucomp128 c = cosh(cucomp128(1));
  EXPECT_NEAR(c.re, 1.5430806348152437, 4e-16);
  EXPECT_EQ(c.im, 0.0);
}

TYPED_TEST(complex_type, exp_log_and_agreement_with_std_complex) {
  using C = TypeParam;
  using T = typename C::value_type;
  const double tol = std::is_same<T, float>::value ? 2e-5 : 1e-13;
  for (double x = -2.0; x <= 2.0; x += 0.25)
    for (double y = -2.0; y <= 2.0; y += 0.25) {
      if (x == 0 && y == 0) continue;
      C z(static_cast<T>(x), static_cast<T>(y));
      std::complex<T> s(static_cast<T>(x), static_cast<T>(y));
      auto check = [&](const C& got, std::complex<T> want, const char* what) {
        double scale = 1 + std::abs(want);
        EXPECT_NEAR(got.re, want.real(), tol * scale) << what << " at " << x << ", " << y;
        EXPECT_NEAR(got.im, want.imag(), tol * scale) << what << " at " << x << ", " << y;
      };
      check(exp(log(z)), s, "exp(log z)");
      check(exp(z), std::exp(s), "exp");
      check(sin(z), std::sin(s), "sin");
      check(cos(z), std::cos(s), "cos");
      check(tan(z), std::tan(s), "tan");
      check(sinh(z), std::sinh(s), "sinh");
      check(cosh(z), std::cosh(s), "cosh");
      check(tanh(z), std::tanh(s), "tanh");
      check(csgn(z), s / std::abs(s), "csgn");
      // The logarithm takes its angle in [0, 2 pi): below the real axis it is
      // the principal value plus 2 pi, and powers agree with std::pow.
      std::complex<T> lg = std::log(s);
      if (y < 0) lg += std::complex<T>(0, static_cast<T>(2 * kelcuda::pi));
      check(log(z), lg, "log");
      C w(static_cast<T>(0.5), static_cast<T>(-0.25));
      std::complex<T> sw(static_cast<T>(0.5), static_cast<T>(-0.25));
      check(pow(z, w), std::exp(lg * sw), "pow");
      if (y > 0 || (y == 0 && x > 0)) check(pow(z, w), std::pow(s, sw), "pow, principal branch");
    }
}

TEST(kelcu_comp, self_tests_print_their_lines) {
  const std::string results =
      "a=1.0000 + 1.0000i\nb=1.0000 + -1.0000i\nc=a+b: c=2.0000 + 0.0000i\nc=a-b: c=0.0000 + 2.0000i\n"
      "c=a*b: c=2.0000 + 0.0000i\nc=a/b: c=0.0000 + 1.0000i\nabs(a)=1.4142\n";
  EXPECT_EQ(kelcu_test::captured([] { test_cucomp128_1(); }),
            "sizeof float=32\nsizeof double=64\nsizeof complex=128\nsizeof cucomp128=128\n" + results);
  EXPECT_EQ(kelcu_test::captured([] { test_cucomp64_1(); }),
            "sizeof float=32\nsizeof double=64\nsizeof complex64=64\n" + results);
}

namespace {
template <class C>
struct comp_record {
  C v[12];
};
template <class C>
__host__ __device__ inline void comp_values(comp_record<C>* r) {
  C z(0.75f, -1.25f), w(-0.5f, 2.0f);
  r->v[0] = z * w;
  r->v[1] = z / w;
  r->v[2] = exp(z);
  r->v[3] = log(z);
  r->v[4] = sin(z);
  r->v[5] = cos(w);
  r->v[6] = tan(z);
  r->v[7] = sinh(w);
  r->v[8] = cosh(z);
  r->v[9] = tanh(w);
  r->v[10] = pow(z, w);
  r->v[11] = csgn(w) + C(z.arg(), z.mag());
}
template <class C>
__global__ void comp_values_kf(comp_record<C>* r) {
  comp_values(r);
}

// The inputs are exact in both precisions, so one table of true values
// serves both: the definitions (log with its angle in [0, 2 pi) and the
// library's 2 pi) in mpmath (tests/known_answers.py).
constexpr double comp_expected[12][2] = {
    {2.125, 2.125},
    {-0.6764705882352942, -0.20588235294117646},
    {0.6675374464291316, -2.009000454940949},
    {0.3768859011881901, 5.252808480655275},
    {1.2872229100264918, -1.1721063598927026},
    {3.3016373329140944, 1.7388095044743164},
    {0.16080778591620642, -0.9753632850312356},
    {0.2168521629207897, 1.0253473885839877},
    {0.4082425918779688, -0.7803659308458533},
    {-1.3212865837711918, -0.8508781211449377},
    {-6.74194868452812e-06, -2.1653977736557354e-05},
    {5.0102728556189415, 2.427880473856657},
};
}  // namespace

// Within a few units of each precision: the elementary functions go through
// exp, log, sin and cos of the math library; a device has its own and may
// fuse products into sums (eps<C>() is 1e-14 or 2e-6).
TYPED_TEST(complex_type, host_and_kernel_give_the_known_values) {
  using C = TypeParam;
  kelcu_test::check_host_and_kernel(comp_values<C>, comp_values_kf<C>, [](const comp_record<C>& r, bool device_math) {
    const double tol = device_math ? 8 * eps<C>() : eps<C>() / 5;
    for (int k = 0; k < 12; ++k) {
      EXPECT_TRUE(kelcu_test::close_to(r.v[k].re, comp_expected[k][0], tol)) << k;
      EXPECT_TRUE(kelcu_test::close_to(r.v[k].im, comp_expected[k][1], tol)) << k;
    }
  });
}

// cuComplex / cuDoubleComplex hold the real part in x, the imaginary in y.
TYPED_TEST(complex_type, converts_to_and_from_the_cuda_complex) {
  using C = TypeParam;
  using T = typename C::value_type;
  using K = std::conditional_t<std::is_same<T, float>::value, kelcu_test::complex64_t, kelcu_test::complex128_t>;
  const C z(T(-1.5), T(0.1));
  const K k = static_cast<K>(z);
  EXPECT_EQ(k.x, z.re);
  EXPECT_EQ(k.y, z.im);
  EXPECT_TRUE(is(C(k), static_cast<double>(T(-1.5)), static_cast<double>(T(0.1))));
  static_assert(std::is_trivially_copyable<C>::value, "copies as bytes");
  constexpr C i(T(0), T(1));
  static_assert(i.im == T(1) && C().re == T(0), "constexpr construction");
}
