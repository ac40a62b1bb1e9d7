// The six matrix types: storage, arithmetic, determinants, inverses and
// rotations; one test per operation across the types.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cuvec2.hpp"
#include "cuvec2f.hpp"
#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"
#include "kelcu_testutil.hpp"
#include "kelcudets.hpp"

using namespace kelcuda;

namespace {

template <class M>
M rows(std::vector<double> v) {  // built through (i, j), independent of the constructors
  M m;
  for (int i = 0; i < M::size; ++i)
    for (int j = 0; j < M::size; ++j) m(i, j) = static_cast<typename M::value_type>(v[i * M::size + j]);
  return m;
}

template <class M>
std::vector<double> rows_of(const M& m) {
  std::vector<double> out;
  for (int i = 0; i < M::size; ++i)
    for (int j = 0; j < M::size; ++j) out.push_back(static_cast<double>(m(i, j)));
  return out;
}

template <class M>
std::vector<double> storage_of(const M& m) {
  std::vector<double> out;
  for (int k = 0; k < M::size * M::size; ++k) out.push_back(static_cast<double>(m.data()[k]));
  return out;
}

template <class M>
M identity() {
  M m;
  for (int i = 0; i < M::size; ++i) m(i, i) = 1;
  return m;
}

template <class M>
double max_deviation_from_identity(const M& m) {
  double worst = 0;
  for (int i = 0; i < M::size; ++i)
    for (int j = 0; j < M::size; ++j) worst = std::fmax(worst, std::fabs(m(i, j) - (i == j ? 1.0 : 0.0)));
  return worst;
}

using kelcu_test::laplace_det;

bool all_positive_infinity(const std::vector<double>& v) {
  for (double x : v)
    if (!(std::isinf(x) && x > 0)) return false;
  return true;
}

}  // namespace

template <class M>
class every_matrix : public ::testing::Test {};
using all_matrices = ::testing::Types<cumat2, cumat3, cumat4, cumat2f, cumat3f, cumat4f>;
TYPED_TEST_SUITE(every_matrix, all_matrices);

TYPED_TEST(every_matrix, storage_constructors_and_index_folding) {
  using M = TypeParam;
  using T = typename M::value_type;
  constexpr int N = M::size;
  static_assert(sizeof(M) == N * N * sizeof(T), "exactly N * N elements");
  EXPECT_EQ(storage_of(M()), std::vector<double>(N * N, 0.0));
  std::vector<T> seq(N * N);
  for (int k = 0; k < N * N; ++k) seq[k] = static_cast<T>(k + 1);
  M from_ptr(seq.data());
  for (int k = 0; k < N * N; ++k) EXPECT_EQ(from_ptr[k], seq[k]) << "storage order " << k;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) EXPECT_EQ(from_ptr(i, j), seq[i + N * j]) << "column-major";
  EXPECT_EQ(&from_ptr.at(1, 0), from_ptr.data() + 1);
  for (int k : {-1, N * N, 1000, -1000}) EXPECT_EQ(&from_ptr[k], from_ptr.data()) << "k=" << k << " folds to (0, 0)";
  EXPECT_EQ(&from_ptr(N, 0), from_ptr.data() + N) << "(N, 0) is storage position N: element (0, 1)";
  EXPECT_EQ(&from_ptr(0, N), from_ptr.data()) << "past the end folds to (0, 0)";
  from_ptr[-5] = T(42);
  EXPECT_EQ(from_ptr(0, 0), T(42));
  const M& c = from_ptr;
  EXPECT_EQ(&c.at(1, 1), c.data() + 1 + N);
}

TEST(cumat, the_constructor_examples) {
  cumat2 a(1, 2, 3, 4);
  EXPECT_EQ(a.at(0, 1), 2.0);
  EXPECT_EQ(a.at(1, 0), 3.0);
  EXPECT_EQ(a[1], 3.0);
  EXPECT_EQ(a[2], 2.0);
  EXPECT_EQ(storage_of(a), (std::vector<double>{1, 3, 2, 4}));
  const double p[4] = {1, 2, 3, 4};
  EXPECT_EQ(cumat2(p).at(0, 1), 3.0);
  cumat3 b(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(b.at(2, 0), 7.0);
  EXPECT_EQ(b[1], 4.0);
  EXPECT_EQ(b[3], 2.0);
  EXPECT_EQ(&b.at(0, 3), b.data());
  EXPECT_EQ(&a.at(2, 0), a.data() + 2);
  cumat4f c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(rows_of(c), rows_of(rows<cumat4f>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})));
}

TEST(cumat, products_in_both_orders_and_in_place) {
  cumat2 a(1, 2, 3, 4), b(0, 1, 1, 0);
  EXPECT_EQ(rows_of(a * b), (std::vector<double>{2, 1, 4, 3}));
  EXPECT_EQ(rows_of(b * a), (std::vector<double>{3, 4, 1, 2}));
  cuvec2 r = a * cuvec2(1, 1), l = cuvec2(1, 1) * a;
  EXPECT_EQ(r.x, 3.0);
  EXPECT_EQ(r.y, 7.0);
  EXPECT_EQ(l.x, 4.0);
  EXPECT_EQ(l.y, 6.0);
  cumat2 c = a;
  c *= b;
  EXPECT_EQ(rows_of(c), (std::vector<double>{2, 1, 4, 3})) << "A *= B is A B";
  c = a;
  c *= c;
  EXPECT_EQ(rows_of(c), (std::vector<double>{7, 10, 15, 22}));
  cumat2 d(2, 4, 6, 8);
  d /= d(0, 1);
  EXPECT_EQ(rows_of(d), (std::vector<double>{0.5, 1, 1.5, 2}));
  cumat2 e(2, 4, 6, 8);
  e *= e(1, 1);
  EXPECT_EQ(rows_of(e), (std::vector<double>{16, 32, 48, 64}));
  EXPECT_EQ(rows_of(cumat2(1, 2, 3, 4).transpose()), (std::vector<double>{1, 3, 2, 4}));
  // 3 and 4: against products written out here.
  cumat4f f = rows<cumat4f>({1, 2, 0, -1, 3, 1, 2, 0, 0, -2, 1, 4, 2, 0, 3, 1});
  cumat4f g = rows<cumat4f>({2, 0, 1, 1, -1, 3, 0, 2, 4, 1, 1, 0, 0, 2, -3, 1});
  std::vector<double> fr = rows_of(f), gr = rows_of(g), expect(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) expect[i * 4 + j] += fr[i * 4 + k] * gr[k * 4 + j];
  EXPECT_EQ(rows_of(f * g), expect);
  cuvec4f v(1, -2, 3, 0.5f);
  cuvec4f fv = f * v, vf = v * f;
  for (int i = 0; i < 4; ++i) {
    double s = 0, t = 0;
    for (int k = 0; k < 4; ++k) {
      s += fr[i * 4 + k] * v[k];
      t += v[k] * fr[k * 4 + i];
    }
    EXPECT_EQ(fv[i], s);
    EXPECT_EQ(vf[i], t);
  }
  cumat3 h = rows<cumat3>({1, 2, 3, 4, 5, 6, 7, 8, 10});
  cumat3 hh = h;
  hh *= hh;
  EXPECT_EQ(rows_of(hh), rows_of(h * h));
}

TYPED_TEST(every_matrix, elementwise_arithmetic_negation_and_zero_division) {
  using M = TypeParam;
  using T = typename M::value_type;
  constexpr int N = M::size;
  std::vector<double> av, bv;
  for (int k = 0; k < N * N; ++k) {
    av.push_back(k - 3);
    bv.push_back(2 * k + 1);
  }
  M a = rows<M>(av), b = rows<M>(bv);
  std::vector<double> sum, diff, scaled, halved;
  for (int k = 0; k < N * N; ++k) {
    sum.push_back(static_cast<T>(av[k]) + static_cast<T>(bv[k]));
    diff.push_back(static_cast<T>(av[k]) - static_cast<T>(bv[k]));
    scaled.push_back(static_cast<T>(av[k]) * T(3));
    halved.push_back(static_cast<T>(av[k]) / T(2));
  }
  EXPECT_EQ(rows_of(a + b), sum);
  EXPECT_EQ(rows_of(a - b), diff);
  EXPECT_EQ(rows_of(a * T(3)), scaled);
  EXPECT_EQ(rows_of(T(3) * a), scaled);
  EXPECT_EQ(rows_of(a * 3), scaled);
  EXPECT_EQ(rows_of(a / T(2)), halved);
  M c = a;
  c += b;
  EXPECT_EQ(rows_of(c), sum);
  c -= b;
  EXPECT_EQ(rows_of(c), av);
  c *= T(3);
  EXPECT_EQ(rows_of(c), scaled);
  M z = -M();
  for (int k = 0; k < N * N; ++k) EXPECT_TRUE(std::signbit(z.data()[k])) << "+0 negates to -0";
  M q = a / T(0);
  for (int k = 0; k < N * N; ++k) {
    double x = rows_of(q)[k];
    if (av[k] == 0)
      EXPECT_TRUE(std::isnan(x));
    else
      EXPECT_EQ(x, av[k] > 0 ? INFINITY : -INFINITY);
  }
}

TEST(cumat, determinant_cases) {
  EXPECT_EQ(cumat2(1, 2, 3, 4).det(), -2.0);
  double z = cumat2(-0.0, 0, 0, 1).det();
  EXPECT_EQ(z, 0.0);
  EXPECT_FALSE(std::signbit(z)) << "+0, not -0";
  double z3 = cumat3(1, 2, 3, 4, 5, 6, 7, 8, 9).det();
  EXPECT_EQ(z3, 0.0);
  EXPECT_FALSE(std::signbit(z3));
  EXPECT_FALSE(std::signbit(cumat3f(-0.0f, 0, 0, 0, 1, 0, 0, 0, 1).det()));
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(identity<cumat2>().det(), 1.0);
    EXPECT_EQ(identity<cumat3f>().det(), 1.0f);
    EXPECT_EQ(identity<cumat4>().det(), 1.0);
  }
  // Size 4 against the Laplace expansion.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(-9, 9);
  for (int t = 0; t < 20; ++t) {
    std::vector<double> v(16);
    for (double& x : v) x = pick(gen);
    EXPECT_EQ(rows<cumat4>(v).det(), laplace_det(v, 4)) << "integers: exact";
    std::vector<double> w(16);
    for (int k = 0; k < 16; ++k) w[k] = v[k] / 7.0 + 0.01 * k;
    double ref = laplace_det(w, 4);
    EXPECT_NEAR(rows<cumat4>(w).det(), ref, 1e-12 * (1 + std::fabs(ref)));
    EXPECT_NEAR(rows<cumat4f>(w).det(), ref, 2e-4 * (1 + std::fabs(ref)));
    std::vector<double> w3(w.begin(), w.begin() + 9);
    double ref3 = laplace_det(w3, 3);
    EXPECT_NEAR(rows<cumat3>(w3).det(), ref3, 1e-12 * (1 + std::fabs(ref3)));
  }
}

TEST(cumat, inverses_and_singular_matrices) {
  EXPECT_EQ(rows_of(cumat2(1, 2, 3, 4).inverse()), (std::vector<double>{-2, 1, 1.5, -0.5}));
  EXPECT_TRUE(all_positive_infinity(rows_of(cumat2(1, 2, 2, 4).inverse())));
  EXPECT_TRUE(all_positive_infinity(rows_of(cumat3(1, 2, 3, 4, 5, 6, 7, 8, 9).inverse())));
  EXPECT_TRUE(all_positive_infinity(rows_of(cumat3f().inverse())));
  EXPECT_EQ(rows_of(identity<cumat2>().inverse()), rows_of(identity<cumat2>()));
  EXPECT_EQ(rows_of((identity<cumat3>() * 0.01).inverse()), rows_of(identity<cumat3>() * (1 / 0.01)));
  EXPECT_TRUE(all_positive_infinity(rows_of((identity<cumat4>() * 0.01).inverse())));
  EXPECT_LT(max_deviation_from_identity((identity<cumat4>() * 0.1).inverse() * 0.1), 1e-12);

  // The size-4 bound: 1e-7 and -1e-7 are singular in double; the float
  // determinant of diag(1e-7, 1, 1, 1) lies just above the bound.
  cumat4 at_bound = identity<cumat4>(), below = identity<cumat4>();
  at_bound(0, 0) = 1e-7;
  below(0, 0) = -1e-7;
  EXPECT_TRUE(all_positive_infinity(rows_of(at_bound.inverse())));
  EXPECT_TRUE(all_positive_infinity(rows_of(below.inverse())));
  cumat4f f = identity<cumat4f>();
  f(0, 0) = 1e-7f;
  ASSERT_GT(static_cast<double>(1e-7f), 1e-7);
  cumat4f fi = f.inverse();
  EXPECT_EQ(fi(0, 0), 1.0f / 1e-7f);
  EXPECT_EQ(fi(3, 3), 1.0f);

  cumat2 n2(1, NAN, 3, 4);
  for (double x : rows_of(n2.inverse())) EXPECT_TRUE(std::isnan(x));
  cumat3f n3 = identity<cumat3f>();
  n3(1, 2) = NAN;
  for (double x : rows_of(n3.inverse())) EXPECT_TRUE(std::isnan(x));
  cumat4 n4 = identity<cumat4>();
  n4(2, 1) = NAN;
  EXPECT_TRUE(all_positive_infinity(rows_of(n4.inverse())));
}

TYPED_TEST(every_matrix, a_matrix_times_its_inverse_is_the_identity) {
  using M = TypeParam;
  using T = typename M::value_type;
  const double tol = std::is_same<T, float>::value ? 2e-5 : 1e-12;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int t = 0; t < 25; ++t) {
    // Diagonally dominant: well conditioned, determinant far from 0.
    std::vector<double> v(M::size * M::size);
    for (int i = 0; i < M::size; ++i)
      for (int j = 0; j < M::size; ++j) v[i * M::size + j] = u(gen) + (i == j ? 4.0 : 0.0);
    M a = rows<M>(v);
    EXPECT_LT(max_deviation_from_identity(a * a.inverse()), tol) << "case " << t;
    EXPECT_LT(max_deviation_from_identity(a.inverse() * a), tol) << "case " << t;
  }
}

TEST(cumat, plane_rotations) {
  cumat2 r0 = cumat2_rot_from_angle(0.0);
  EXPECT_EQ(r0(0, 0), 1.0);
  EXPECT_EQ(r0(1, 1), 1.0);
  EXPECT_FALSE(std::signbit(r0(1, 0)));
  EXPECT_TRUE(std::signbit(r0(0, 1)));
  cuvec2 v = cumat2_rot_from_angle(pi / 2) * cuvec2(1, 0);
  EXPECT_NEAR(v.x, 0.0, 1e-15);
  EXPECT_NEAR(v.y, 1.0, 1e-15);
  volatile double va = 0.3;
  volatile float vaf = 0.3f;
  const double a = va;
  const float af = vaf;
  cumat2 r = cumat2_rot_from_angle(a);
  EXPECT_EQ(r(0, 0), std::cos(a)) << "double-precision cosine";
  EXPECT_EQ(r(1, 0), std::sin(a));
  cumat2f rf = cumat2f_rot_from_angle(af);
  EXPECT_EQ(rf(0, 1), -std::sin(af));
}

TEST(cumat, axis_angle_rotations) {
  // The run-time sine and cosine on both sides, not the compiler's folded ones.
  volatile double vquarter = pi / 2;
  const double quarter = vquarter, c = std::cos(quarter), s = std::sin(quarter);
  cumat3 rz = rotmat_from_axisangle(cuvec3(0, 0, 1), quarter);
  EXPECT_EQ(rows_of(rz), (std::vector<double>{c, s, 0, -s, c, 0, 0, 0, 1})) << "diagonal is c itself";
  cuvec3 turned = rz * cuvec3(1, 0, 0), row = cuvec3(1, 0, 0) * rz;
  EXPECT_NEAR(turned.y, -1.0, 1e-15) << "column vectors turn by -theta";
  EXPECT_NEAR(row.y, 1.0, 1e-15) << "row vectors turn by +theta";
  EXPECT_EQ(rows_of(rotmat_from_axisangle(cuvec3(0, 0, 2), 0.7)), rows_of(rotmat_from_axisangle(cuvec3(0, 0, 1), 0.7)));
  EXPECT_EQ(rows_of(rotmat_from_axisangle(cuvec3(), 0.7)), rows_of(cumat3_eye()));
  EXPECT_EQ(rows_of(rotmat_from_axisangle(cuvec3f(NAN, 0, 1), 0.7f)), rows_of(cumat3f_eye()));
  for (double x : rows_of(rotmat_from_axisangle(cuvec3(1, 0, 0), NAN))) EXPECT_TRUE(std::isnan(x));
  // The upper-left block on the z axis is the transpose of the plane rotation.
  cumat2 p = cumat2_rot_from_angle(0.4);
  cumat3 q = rotmat_from_axisangle(cuvec3(0, 0, 1), 0.4);
  EXPECT_NEAR(q(0, 1), p(1, 0), 1e-16);
  EXPECT_NEAR(q(1, 0), p(0, 1), 1e-16);

  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int t = 0; t < 50; ++t) {
    cuvec3 axis(u(gen), u(gen), u(gen));
    double theta = 3 * u(gen);
    cumat3 r = rotmat_from_axisangle(axis, theta);
    EXPECT_LT(max_deviation_from_identity(r * r.transpose()), 1e-14);
    EXPECT_NEAR(r.det(), 1.0, 1e-14);
    cuvec3 fixed = r * axis;  // the axis is left where it is
    EXPECT_NEAR(fixed.x, axis.x, 1e-14);
    cuvec3f af(static_cast<float>(axis.x), static_cast<float>(axis.y), static_cast<float>(axis.z));
    cumat3f rf = rotmat_from_axisangle(af, static_cast<float>(theta));
    EXPECT_LT(max_deviation_from_identity(rf * rf.transpose()), 2e-6);
    EXPECT_NEAR(rf.det(), 1.0f, 2e-6f);
  }
}

TEST(cumat, hodge_dual_there_and_back) {
  cumat3 h = hodge_dual(cuvec3(1, 2, 3));
  EXPECT_EQ(rows_of(h), (std::vector<double>{0, 3, -2, -3, 0, 1, 2, -1, 0}));
  EXPECT_FALSE(std::signbit(h(1, 1)));
  cuvec3 back = hodge_dual(h);
  EXPECT_EQ(back.x, 1.0);
  EXPECT_EQ(back.y, 2.0);
  EXPECT_EQ(back.z, 3.0);
  cuvec3 hv = h * cuvec3(1, 0, 0), cross = cuvec3_cross(cuvec3(1, 0, 0), cuvec3(1, 2, 3));
  EXPECT_EQ(hv.x, cross.x);
  EXPECT_EQ(hv.y, cross.y);
  EXPECT_EQ(hv.z, cross.z);
  cuvec3 nine = hodge_dual(cumat3(1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(nine.x, -1.0);
  EXPECT_EQ(nine.y, 2.0);
  EXPECT_EQ(nine.z, -1.0);
  cuvec3f sym = hodge_dual(cumat3f(1, 2, 3, 2, 5, 6, 3, 6, 9));
  EXPECT_EQ(sym.x, 0.0f);
  EXPECT_EQ(sym.y, 0.0f);
  EXPECT_EQ(sym.z, 0.0f);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int t = 0; t < 20; ++t) {
    cuvec3f v(u(gen), u(gen), u(gen)), w(u(gen), u(gen), u(gen));
    cuvec3f hw = hodge_dual(v) * w, c = cuvec3f_cross(w, v);
    EXPECT_EQ(hw.x, c.x);
    EXPECT_EQ(hw.y, c.y);
    EXPECT_EQ(hw.z, c.z);
    cuvec3f r = hodge_dual(hodge_dual(v));
    EXPECT_EQ(r.x, v.x);
    EXPECT_EQ(r.z, v.z);
  }
  EXPECT_EQ(rows_of(cumat3_zeros()), std::vector<double>(9, 0.0));
  EXPECT_EQ(rows_of(cumat3f_eye()), rows_of(identity<cumat3f>()));
}

namespace {

// The scalar formulas, element by element and in their documented order,
// as the library first had them: the library's lane-wise paths must give
// these bits. NaNs match as NaNs (their sign and payload carry nothing).
namespace scalar_ref {

template <class T, int N>
T m(const cumat_t<T, N>& a, int i, int j) {
  return a.data()[i + N * j];
}

// The 24 terms of size 4: sign, then the columns of rows 0..3.
constexpr signed char det4_terms[24][5] = {
    {+1, 3, 2, 1, 0}, {-1, 2, 3, 1, 0}, {-1, 3, 1, 2, 0}, {+1, 1, 3, 2, 0}, {+1, 2, 1, 3, 0}, {-1, 1, 2, 3, 0},
    {-1, 3, 2, 0, 1}, {+1, 2, 3, 0, 1}, {+1, 3, 0, 2, 1}, {-1, 0, 3, 2, 1}, {-1, 2, 0, 3, 1}, {+1, 0, 2, 3, 1},
    {+1, 3, 1, 0, 2}, {-1, 1, 3, 0, 2}, {-1, 3, 0, 1, 2}, {+1, 0, 3, 1, 2}, {+1, 1, 0, 3, 2}, {-1, 0, 1, 3, 2},
    {-1, 2, 1, 0, 3}, {+1, 1, 2, 0, 3}, {+1, 2, 0, 1, 3}, {-1, 0, 2, 1, 3}, {-1, 1, 0, 2, 3}, {+1, 0, 1, 2, 3}};

template <class T, int N>
T det(const cumat_t<T, N>& a) {
  if constexpr (N == 2) {
    return (T(0) + m(a, 0, 0) * m(a, 1, 1)) - m(a, 0, 1) * m(a, 1, 0);
  } else if constexpr (N == 3) {
    T d = T(0) + m(a, 0, 0) * m(a, 1, 1) * m(a, 2, 2);
    d = d + m(a, 0, 1) * m(a, 1, 2) * m(a, 2, 0);
    d = d + m(a, 0, 2) * m(a, 1, 0) * m(a, 2, 1);
    d = d - m(a, 1, 1) * m(a, 2, 0) * m(a, 0, 2);
    d = d - m(a, 1, 2) * m(a, 2, 1) * m(a, 0, 0);
    d = d - m(a, 2, 2) * m(a, 1, 0) * m(a, 0, 1);
    return d;
  } else {
    T d = T(0);
    for (int t = 0; t < 24; ++t) {
      const signed char* v = det4_terms[t];
      const T p = m(a, 0, v[1]) * m(a, 1, v[2]) * m(a, 2, v[3]) * m(a, 3, v[4]);
      d = t == 0 ? p : v[0] > 0 ? d + p : d - p;
    }
    return d;
  }
}

// Size 4: the minor without row dr and column dc, its six triple products
// summed left to right.
template <class T>
T minor3(const cumat_t<T, 4>& a, int dr, int dc) {
  int r[3], c[3];
  for (int k = 0, n = 0; k < 4; ++k)
    if (k != dr) r[n++] = k;
  for (int k = 0, n = 0; k < 4; ++k)
    if (k != dc) c[n++] = k;
  auto e = [&](int i, int j) { return m(a, r[i], c[j]); };
  return e(0, 0) * e(1, 1) * e(2, 2) + e(0, 1) * e(1, 2) * e(2, 0) + e(0, 2) * e(1, 0) * e(2, 1) -
         e(1, 1) * e(2, 0) * e(0, 2) - e(1, 2) * e(2, 1) * e(0, 0) - e(2, 2) * e(1, 0) * e(0, 1);
}

template <class T, int N>
cumat_t<T, N> inverse(const cumat_t<T, N>& a) {
  cumat_t<T, N> r;
  const T d = det(a);
  auto all_inf = [] {
    cumat_t<T, N> x;
    for (int k = 0; k < N * N; ++k) x.data()[k] = static_cast<T>(INFINITY);
    return x;
  };
  if constexpr (N == 2) {
    if (d == T(0)) return all_inf();
    r(0, 0) = m(a, 1, 1) / d;
    r(0, 1) = (-m(a, 0, 1)) / d;
    r(1, 0) = (-m(a, 1, 0)) / d;
    r(1, 1) = m(a, 0, 0) / d;
  } else if constexpr (N == 3) {
    if (d == T(0)) return all_inf();
    const T q = T(1) / d;
    r(0, 0) = (m(a, 1, 1) * m(a, 2, 2) - m(a, 1, 2) * m(a, 2, 1)) * q;
    r(1, 0) = -(m(a, 1, 0) * m(a, 2, 2) - m(a, 1, 2) * m(a, 2, 0)) * q;
    r(2, 0) = (m(a, 1, 0) * m(a, 2, 1) - m(a, 1, 1) * m(a, 2, 0)) * q;
    r(0, 1) = -(m(a, 0, 1) * m(a, 2, 2) - m(a, 0, 2) * m(a, 2, 1)) * q;
    r(1, 1) = (m(a, 0, 0) * m(a, 2, 2) - m(a, 0, 2) * m(a, 2, 0)) * q;
    r(2, 1) = -(m(a, 0, 0) * m(a, 2, 1) - m(a, 0, 1) * m(a, 2, 0)) * q;
    r(0, 2) = (m(a, 0, 1) * m(a, 1, 2) - m(a, 0, 2) * m(a, 1, 1)) * q;
    r(1, 2) = -(m(a, 0, 0) * m(a, 1, 2) - m(a, 0, 2) * m(a, 1, 0)) * q;
    r(2, 2) = (m(a, 0, 0) * m(a, 1, 1) - m(a, 0, 1) * m(a, 1, 0)) * q;
  } else {
    const double dd = static_cast<double>(d);
    if (!(dd > 1e-7 || dd < -1e-7)) return all_inf();
    const T q = T(1) / d;
    T cof[4][4];  // cof[j][i] = C(j, i), all sixteen before the scaling
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) cof[j][i] = (i + j) % 2 ? -minor3(a, j, i) : minor3(a, j, i);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r(i, j) = cof[j][i] * q;
  }
  return r;
}

// I + s H + (1 - c) H H in the documented passes over plain arrays in
// storage order.
template <class T>
void axisangle(const T axis[3], T theta, T out[9]) {
  const T n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  T u[3] = {0, 0, 0};
  if (n > 0)
    for (int k = 0; k < 3; ++k) u[k] = axis[k] / n;
  T h[9] = {0, -u[2], u[1], u[2], 0, -u[0], -u[1], u[0], 0};  // rows (0, z, -y), (-z, 0, x), (y, -x, 0)
  const T s = std::sin(theta), c = std::cos(theta);
  T r[9] = {}, hh[9];
  for (int k = 0; k < 9; ++k) r[k] = r[k] + h[k] * s;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      T e = h[i] * h[3 * j];
      for (int k = 1; k < 3; ++k) e = e + h[i + 3 * k] * h[k + 3 * j];
      hh[i + 3 * j] = e;
    }
  for (int k = 0; k < 9; ++k) r[k] = r[k] - hh[k] * c;
  for (int k = 0; k < 9; ++k) out[k] = r[k] + (hh[k] + (k % 4 == 0 ? T(1) : T(0)));
}

}  // namespace scalar_ref

template <class T>
bool same_bits(T got, T want) {
  return (std::isnan(got) && std::isnan(want)) || std::memcmp(&got, &want, sizeof(T)) == 0;
}

// The first element that differs, or -1.
template <class T>
int first_difference(const T* got, const T* want, int n) {
  for (int k = 0; k < n; ++k)
    if (!same_bits(got[k], want[k])) return k;
  return -1;
}

template <class T>
T special(std::mt19937& g) {
  const T v[] = {T(INFINITY),
                 T(-INFINITY),
                 T(NAN),
                 T(-0.0),
                 T(0.0),
                 std::numeric_limits<T>::max(),
                 std::sqrt(std::numeric_limits<T>::max()),
                 std::numeric_limits<T>::denorm_min(),
                 std::numeric_limits<T>::min() / 3,
                 T(1e-7)};
  return v[g() % (sizeof v / sizeof v[0])];
}

// Every kind of input in one list: uniform, small integers (often exactly
// singular), rank-deficient, scaled to a determinant near 1e-7, and with
// infinities, NaNs, signed zeros, huge and subnormal elements.
template <class M>
std::vector<M> matrices_of_every_kind() {
  using T = typename M::value_type;
  constexpr int N = M::size, NN = N * N;
  std::mt19937 g(2024);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<M> out;
  auto random = [&] {
    M a;
    for (int k = 0; k < NN; ++k) a.data()[k] = static_cast<T>(u(g));
    return a;
  };
  for (int t = 0; t < 3000; ++t) out.push_back(random());
  for (int t = 0; t < 1500; ++t) {
    M a;
    for (int k = 0; k < NN; ++k) a.data()[k] = static_cast<T>(small(g));
    out.push_back(a);
  }
  for (int t = 0; t < 600; ++t) {  // the last row a copy or a sum of others
    M a = random();
    for (int j = 0; j < N; ++j) a(N - 1, j) = t % 2 ? a(0, j) : a(0, j) + a(1, j);
    out.push_back(a);
  }
  for (int t = 0; t < 1500; ++t) {  // |det| within a few ulps to a factor 2 of 1e-7
    M a = random();
    std::vector<double> v;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) v.push_back(a(i, j));
    const double want = (t % 2 ? 1e-7 : -1e-7) * (1.0 + (t % 5 - 2) * (t % 3 ? 1e-6 : 0.3));
    const double s = std::pow(std::fabs(want / laplace_det(v, N)), 1.0 / N);
    for (int k = 0; k < NN; ++k) a.data()[k] = static_cast<T>(a.data()[k] * s);
    out.push_back(a);
  }
  for (int t = 0; t < 3000; ++t) {
    M a = random();
    for (int n = 0; n <= t % 3; ++n) a.data()[g() % NN] = special<T>(g);
    out.push_back(a);
  }
  // Zeros of both signs, with ones among them: the sign of every zero
  // product and sum (every pattern up to size 3, a sample of size 4).
  const int patterns = NN <= 9 ? 1 << NN : 4096;
  for (int t = 0; t < 2 * patterns; ++t) {
    const unsigned bits = NN <= 9 ? static_cast<unsigned>(t % patterns) : static_cast<unsigned>(g());
    M a;
    for (int k = 0; k < NN; ++k) a.data()[k] = (bits >> k & 1 ? T(-0.0) : T(0.0));
    if (t >= patterns) a.data()[g() % NN] = g() % 2 ? T(1) : T(-1);
    out.push_back(a);
  }
  M z, seq, bound = identity<M>(), below = identity<M>();
  for (int k = 0; k < NN; ++k) seq.data()[k] = static_cast<T>(k + 1);
  bound(0, 0) = T(1e-7);
  below(0, 0) = T(-1e-7);
  for (M x : {z, identity<M>(), seq, bound, below, identity<M>() * T(0.01), identity<M>() * T(0.1), -z})
    out.push_back(x);
  return out;
}

}  // namespace

TYPED_TEST(every_matrix, det_and_inverse_give_the_bits_of_the_scalar_formulas) {
  using M = TypeParam;
  using T = typename M::value_type;
  constexpr int NN = M::size * M::size;
  int failures = 0;
  for (const M& a : matrices_of_every_kind<M>()) {
    const T d = a.det(), want_d = scalar_ref::det(a);
    const M inv = a.inverse(), want = scalar_ref::inverse(a);
    const int k = first_difference(inv.data(), want.data(), NN);
    if ((same_bits(d, want_d) && k < 0) || ++failures > 5) continue;
    ADD_FAILURE() << std::hexfloat << "det " << d << " (scalar " << want_d << "), inverse element " << k << ": "
                  << (k < 0 ? T(0) : inv.data()[k]) << " (scalar " << (k < 0 ? T(0) : want.data()[k])
                  << ") for the matrix " << ::testing::PrintToString(rows_of(a));
  }
  EXPECT_EQ(failures, 0);
}

// The many-matrix calls' cases: at every vector level the processor has
// (one matrix at a time, the SSE2 lanes, the AVX lanes); counts around the
// lane blocks (two to eight matrices) and nearly all of the list; blocks
// that start at any matrix.
template <class F>
void for_each_many_case(std::size_t size, F f) {
  for (kelcuda::host_simd l : kelcu_test::simd_levels()) {
    SCOPED_TRACE(kelcuda::host_simd_name(l));
    kelcu_test::simd_cap cap(l);
    for (std::size_t start : {0, 1, 3})
      for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4),
                            std::size_t(5), std::size_t(7), std::size_t(8), std::size_t(9), size - 3})
        f(start, n);
  }
}

// The many-matrix call against the scalar formulas; the slots before and
// after the n results stay as they were.
TYPED_TEST(every_matrix, dets_gives_the_bits_of_the_scalar_formulas_and_writes_n_results) {
  using M = TypeParam;
  using T = typename M::value_type;
  const std::vector<M> all = matrices_of_every_kind<M>();
  const T guard = T(-12345.5);
  int failures = 0;
  for_each_many_case(all.size(), [&](std::size_t start, std::size_t n) {
    std::vector<T> out(n + 2, guard);
    dets(all.data() + start, n, out.data() + 1);
    EXPECT_TRUE(same_bits(out[0], guard) && same_bits(out[n + 1], guard)) << "n " << n << " from " << start;
    for (std::size_t k = 0; k < n; ++k) {
      const T want = scalar_ref::det(all[start + k]);
      if (same_bits(out[k + 1], want) || ++failures > 5) continue;
      ADD_FAILURE() << std::hexfloat << "dets " << out[k + 1] << " (scalar " << want << ") for matrix " << start + k
                    << " of n " << n << ": " << ::testing::PrintToString(rows_of(all[start + k]));
    }
  });
  EXPECT_EQ(failures, 0);
  dets(static_cast<const M*>(nullptr), 0, static_cast<T*>(nullptr));  // nothing to read or write
}

// The same for the inverses, also in place; the matrices before and after
// the n results stay as they were.
TYPED_TEST(every_matrix, inverses_give_the_bits_of_the_scalar_formulas_also_in_place) {
  using M = TypeParam;
  using T = typename M::value_type;
  constexpr int NN = M::size * M::size;
  const std::vector<M> all = matrices_of_every_kind<M>();
  M guard;
  for (int k = 0; k < NN; ++k) guard.data()[k] = T(-12345.5);
  int failures = 0;
  for_each_many_case(all.size(), [&](std::size_t start, std::size_t n) {
    for (bool in_place : {false, true}) {
      std::vector<M> out(n + 2, guard);
      if (in_place) {
        std::copy(all.begin() + start, all.begin() + start + n, out.begin() + 1);
        inverses(out.data() + 1, n, out.data() + 1);
      } else {
        inverses(all.data() + start, n, out.data() + 1);
      }
      EXPECT_EQ(first_difference(out[0].data(), guard.data(), NN), -1) << "n " << n << " from " << start;
      EXPECT_EQ(first_difference(out[n + 1].data(), guard.data(), NN), -1) << "n " << n << " from " << start;
      for (std::size_t k = 0; k < n; ++k) {
        const M want = scalar_ref::inverse(all[start + k]);
        const int e = first_difference(out[k + 1].data(), want.data(), NN);
        if (e < 0 || ++failures > 5) continue;
        ADD_FAILURE() << std::hexfloat << "element " << e << ": " << out[k + 1].data()[e] << " (scalar "
                      << want.data()[e] << ") for matrix " << start + k << " of n " << n
                      << (in_place ? " in place: " : ": ") << ::testing::PrintToString(rows_of(all[start + k]));
      }
    }
  });
  EXPECT_EQ(failures, 0);
  inverses(static_cast<const M*>(nullptr), 0, static_cast<M*>(nullptr));
}

template <class T>
class both_precisions : public ::testing::Test {};
using float_and_double = ::testing::Types<float, double>;
TYPED_TEST_SUITE(both_precisions, float_and_double);

TYPED_TEST(both_precisions, axis_angle_gives_the_bits_of_the_scalar_formula) {
  using T = TypeParam;
  using V = cuvec3_t<T>;
  std::mt19937 g(99);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  int failures = 0;
  auto check = [&](const T axis[3], T theta) {
    T want[9];
    scalar_ref::axisangle(axis, theta, want);
    const cumat_t<T, 3> r = rotmat_from_axisangle(V(axis[0], axis[1], axis[2]), theta);
    const int k = first_difference(r.data(), want, 9);
    if (k < 0 || ++failures > 5) return;
    ADD_FAILURE() << std::hexfloat << "element " << k << ": " << r.data()[k] << " (scalar " << want[k]
                  << ") for the axis (" << axis[0] << ", " << axis[1] << ", " << axis[2] << ") and the angle " << theta;
  };
  for (int t = 0; t < 6000; ++t) {
    T axis[3] = {static_cast<T>(u(g)), static_cast<T>(u(g)), static_cast<T>(u(g))};
    T theta = static_cast<T>(5 * u(g));
    if (t % 4 == 1) axis[g() % 3] = special<T>(g);
    if (t % 4 == 2) theta = special<T>(g);
    if (t % 8 == 3) axis[0] = axis[1] = axis[2] = special<T>(g);
    if (t % 16 == 5) theta = static_cast<T>(1e6 * u(g));
    check(axis, theta);
  }
  // Every axis with components from signed zeros, units and extremes, where
  // products and sums of zeros decide the sign of zero elements: along the
  // coordinate axes and planes, tiny, huge, infinite and NaN.
  const T comp[] = {T(0),
                    T(-0.0),
                    T(1),
                    T(-1),
                    T(0.6),
                    T(-0.8),
                    std::numeric_limits<T>::denorm_min(),
                    T(1e-30),
                    std::numeric_limits<T>::max(),
                    T(INFINITY),
                    T(-INFINITY),
                    T(NAN)};
  const T angles[] = {T(0), T(-0.0), T(0.5), T(-2.5), T(3.14159265358979), T(1e-30), T(INFINITY), T(NAN)};
  for (T x : comp)
    for (T y : comp)
      for (T z : comp)
        for (T theta : angles) {
          const T axis[3] = {x, y, z};
          check(axis, theta);
        }
  EXPECT_EQ(failures, 0);
}

namespace {
struct mat_record {
  cumat4 p4, i4;
  cumat3 r3, i3;
  cumat2f r2f;
  cumat3f rf;
  cuvec4 mv;
  double d4;
  float d3f;
};
__host__ __device__ inline void mat_values(mat_record* r) {
  cumat4 a(4, 1, 0, 2, -1, 5, 1, 0, 0, 2, 6, -1, 1, 0, 1, 3);
  r->p4 = a * a.transpose();
  r->i4 = a.inverse();
  r->d4 = a.det();
  r->mv = a * cuvec4(1, 2, 3, 4);
  cumat3 b(2, 1, 0, 1, 3, 1, 0, 1, 4);
  r->i3 = b.inverse();
  r->r3 = rotmat_from_axisangle(cuvec3(1, 2, 2), 0.75);
  r->r2f = cumat2f_rot_from_angle(1.25f);
  r->rf = rotmat_from_axisangle(cuvec3f(0.5f, -1, 2), -1.5f) * hodge_dual(cuvec3f(1, 2, 3));
  r->d3f = cumat3f(1, 2, 3, 0, 1, 4, 5, 6, 0).det();
}
__global__ void mat_values_kf(mat_record* r) { mat_values(r); }

// Row by row. The products, determinants and inverses from the documented
// formulas in exact integers (the inverses as cofactor times 1/d, rounded
// once each as the formulas say); the rotations from R = I + sin(t) H +
// (1 - cos(t)) H H in mpmath (tests/known_answers.py).
constexpr double mat_p4[16] = {21.0, 1.0, 0.0, 10.0, 1.0, 27.0, 16.0, 0.0, 0.0, 16.0, 41.0, 3.0, 10.0, 0.0, 3.0, 11.0};
constexpr double mat_i4[16] = {0.27469135802469136,   -0.07098765432098765, 0.040123456790123455,  -0.16975308641975306,
                               0.06172839506172839,   0.19753086419753085,  -0.024691358024691357, -0.04938271604938271,
                               -0.033950617283950615, -0.05864197530864197, 0.16358024691358025,   0.07716049382716049,
                               -0.08024691358024691,  0.043209876543209874, -0.06790123456790123,  0.3641975308641975};
constexpr double mat_i3[9] = {0.611111111111111,   -0.2222222222222222, 0.05555555555555555,
                              -0.2222222222222222, 0.4444444444444444,  -0.1111111111111111,
                              0.05555555555555555, -0.1111111111111111, 0.2777777777777778};
constexpr double mat_r3[9] = {0.7615012167767297,   0.5140505358213737,  -0.39480114420973855,
                              -0.39480114420973855, 0.8509382604854561,  0.3464623116194132,
                              0.5140505358213737,   -0.1079635283961429, 0.8509382604854561};
constexpr double mat_r2f[4] = {0.315322369, -0.948984623, 0.948984623, 0.315322369};
constexpr double mat_rf[9] = {2.36087847,  0.603303492, -1.1891619, -1.88657117, 2.91822743,
                              -1.31662798, 1.9664948,   1.05828786, -1.36102355};
constexpr double mat_mv[4] = {14.0, 12.0, 18.0, 16.0};
constexpr double mat_d4 = 324, mat_d3f = 1;

template <class M, size_t N>
void expect_rows(const M& m, const double (&want)[N], double tol, const char* what) {
  kelcu_test::expect_table(rows_of(m), want, tol, what);
}
}  // namespace

// The integer-valued results and the inverses are exact on the host; the
// rotations go through sin and cos (float ones in the f forms), so they are
// compared within a few units of their precision. A device may fuse
// products into sums and has its own sin and cos: everything within 1e-6.
TEST(cumat, host_and_kernel_give_the_known_values) {
  kelcu_test::check_host_and_kernel(mat_values, mat_values_kf, [](const mat_record& r, bool device_math) {
    const double exact = device_math ? 1e-6 : 0;
    expect_rows(r.p4, mat_p4, exact, "p4");
    expect_rows(r.i4, mat_i4, exact, "i4");
    expect_rows(r.i3, mat_i3, exact, "i3");
    expect_rows(r.r3, mat_r3, device_math ? 1e-6 : 1e-15, "r3");
    expect_rows(r.r2f, mat_r2f, device_math ? 1e-6 : 2e-7, "r2f");
    expect_rows(r.rf, mat_rf, 1e-6, "rf");
    EXPECT_TRUE(kelcu_test::close_to(r.d4, mat_d4, exact));
    EXPECT_TRUE(kelcu_test::close_to(r.d3f, mat_d3f, exact));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(kelcu_test::close_to(r.mv[i], mat_mv[i], exact)) << i;
  });
}
