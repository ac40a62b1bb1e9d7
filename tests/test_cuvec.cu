// The nine vector types, one test per operation across the types.
#include <cmath>
#include <cstring>
#include <vector>

#include "cuvec2.hpp"
#include "cuvec2f.hpp"
#include "cuvec2i.hpp"
#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec3i.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"
#include "cuvec4i.hpp"
#include "kelcu_cudatypes.hpp"
#include "kelcu_testutil.hpp"

using namespace kelcuda;

namespace {

// The named geometric functions as one overload set, so that a typed test
// reaches each type's own function.
#define KELCU_GEOMETRY(V)                       \
  auto dot(V a, V b) { return V##_dot(a, b); }  \
  auto norm(V a) { return V##_norm(a); }        \
  V normalize(V a) { return V##_normalize(a); } \
  V proj(V a, V b) { return V##_proj(a, b); }
KELCU_GEOMETRY(cuvec2)
KELCU_GEOMETRY(cuvec2f)
KELCU_GEOMETRY(cuvec3)
KELCU_GEOMETRY(cuvec3f)
KELCU_GEOMETRY(cuvec4)
KELCU_GEOMETRY(cuvec4f)
#undef KELCU_GEOMETRY

template <class V>
V make(std::initializer_list<double> c) {
  V v;
  int i = 0;
  for (double x : c)
    if (i < V::size) v[i++] = static_cast<typename V::value_type>(x);
  return v;
}

template <class V>
std::vector<double> comps(const V& v) {
  std::vector<double> out;
  for (int i = 0; i < V::size; ++i) out.push_back(static_cast<double>(v[i]));
  return out;
}

}  // namespace

template <class V>
class every_vector : public ::testing::Test {};
template <class V>
class floating_vector : public ::testing::Test {};
using all_vectors = ::testing::Types<cuvec2, cuvec3, cuvec4, cuvec2f, cuvec3f, cuvec4f, cuvec2i, cuvec3i, cuvec4i>;
using floating_vectors = ::testing::Types<cuvec2, cuvec3, cuvec4, cuvec2f, cuvec3f, cuvec4f>;
TYPED_TEST_SUITE(every_vector, all_vectors);
TYPED_TEST_SUITE(floating_vector, floating_vectors);

// (No destructor: a zeroing one could not be observed, since storage read
// after its lifetime ended is undefined, and compilers drop those stores.)
TYPED_TEST(every_vector, layout_and_default) {
  using V = TypeParam;
  using T = typename V::value_type;
  static_assert(sizeof(V) == V::size * sizeof(T), "only the components");
  V d;
  EXPECT_EQ(comps(d), std::vector<double>(V::size, 0.0));
  V v = make<V>({1, 2, 3, 4});
  EXPECT_EQ(static_cast<void*>(&v[0]), static_cast<void*>(&v)) << "x first";
  for (int i = 1; i < V::size; ++i) EXPECT_EQ(&v[i], &v[0] + i) << "components contiguous, in order";
}

TYPED_TEST(every_vector, index_rule_never_leaves_the_record) {
  using V = TypeParam;
  V v = make<V>({1, 2, 3, 4});
  const V& cv = v;
  for (int i = -3; i <= V::size + 2; ++i) {
    double expect = (i >= 1 && i < V::size) ? i + 1 : 1;
    EXPECT_EQ(static_cast<double>(v[i]), expect) << "index " << i;
    EXPECT_EQ(&cv[i], &v[i]);
  }
  v[V::size] = 9;  // out of range writes land in x
  EXPECT_EQ(static_cast<double>(v.x), 9.0);
}

TYPED_TEST(every_vector, component_wise_arithmetic) {
  using V = TypeParam;
  using T = typename V::value_type;
  const double av[] = {7, -7, 9, 2}, bv[] = {2, 2, -4, 3};
  V a = make<V>({av[0], av[1], av[2], av[3]}), b = make<V>({bv[0], bv[1], bv[2], bv[3]});
  std::vector<double> sum, diff, prod, quot, scaled, halved, lquot, neg;
  for (int i = 0; i < V::size; ++i) {
    T x = static_cast<T>(av[i]), y = static_cast<T>(bv[i]);
    sum.push_back(x + y);
    diff.push_back(x - y);
    prod.push_back(x * y);
    quot.push_back(x / y);  // int: truncates toward zero, (7, -7) / 2 is (3, -3)
    scaled.push_back(x * T(2));
    halved.push_back(x / T(2));
    lquot.push_back(T(36) / y);
    neg.push_back(-x);
  }
  EXPECT_EQ(comps(a + b), sum);
  EXPECT_EQ(comps(a - b), diff);
  EXPECT_EQ(comps(a * b), prod);
  EXPECT_EQ(comps(a / b), quot);
  EXPECT_EQ(comps(a * T(2)), scaled);
  EXPECT_EQ(comps(T(2) * a), scaled);
  EXPECT_EQ(comps(a * 2), scaled) << "an int literal scales every type";
  EXPECT_EQ(comps(a / T(2)), halved);
  EXPECT_EQ(comps(T(36) / b), lquot);
  EXPECT_EQ(comps(-a), neg);
  V c = a;
  c += b;
  EXPECT_EQ(comps(c), sum);
  c -= b;
  EXPECT_EQ(comps(c), comps(a));
  c *= T(2);
  EXPECT_EQ(comps(c), scaled);
  c = a;
  c /= T(2);
  EXPECT_EQ(comps(c), halved);
  // Aliased operands: a += a doubles, a *= a.x scales by the old x.
  c = a;
  c += c;
  EXPECT_EQ(comps(c), scaled);
  c = a;
  c *= c.x;
  for (int i = 0; i < V::size; ++i) EXPECT_EQ(static_cast<double>(c[i]), static_cast<double>(a[i] * a.x)) << i;
}

TYPED_TEST(floating_vector, negation_gives_negative_zero_and_zero_divisors_follow_ieee) {
  using V = TypeParam;
  using T = typename V::value_type;
  V n = -make<V>({0, 1, 0, 0});
  EXPECT_TRUE(std::signbit(n.x));
  EXPECT_EQ(n.y, T(-1));
  V q = make<V>({1, -1, 0, 1}) / V();
  EXPECT_EQ(q.x, std::numeric_limits<T>::infinity());
  EXPECT_EQ(q.y, -std::numeric_limits<T>::infinity());
  V l = T(1) / make<V>({2, 4, 8, 16});
  EXPECT_EQ(l.x, T(0.5));
  EXPECT_EQ(l.y, T(0.25));
}

TYPED_TEST(floating_vector, dot_norm_normalize_and_proj) {
  using V = TypeParam;
  using T = typename V::value_type;
  EXPECT_EQ(dot(make<V>({1, 2, 3, 4}), make<V>({5, 6, 7, 8})), T(V::size == 2 ? 17 : V::size == 3 ? 38 : 70));
  EXPECT_EQ(norm(make<V>({1, 1, 1, 1})), std::sqrt(T(V::size)));
  EXPECT_EQ(norm(make<V>({3, 4, 0, 0})), T(5));
  EXPECT_EQ(comps(normalize(make<V>({3, 4, 0, 0}))), comps(make<V>({T(3) / T(5), T(4) / T(5), 0, 0})));
  EXPECT_EQ(comps(normalize(V())), comps(V()));
  EXPECT_EQ(comps(normalize(make<V>({1, NAN, 1, 1}))), comps(V()));
  EXPECT_EQ(comps(proj(make<V>({2, 1, 3, 3}), make<V>({0, 2, 0, 0}))), comps(make<V>({0, 1, 0, 0})));
  EXPECT_EQ(comps(proj(make<V>({2, 1, 3, 3}), V())), comps(V()));
  // Size-4 functions take modifiable references and leave them as they were.
  V a = make<V>({1, 2, 3, 4});
  V before = a;
  (void)normalize(a);
  EXPECT_EQ(comps(a), comps(before));
}

TEST(cuvec, the_cases_of_each_size) {
  EXPECT_EQ(cuvec3(1, 2, 3)[2], 3.0);
  EXPECT_EQ(cuvec4i(1, 2, 3, 4)[3], 4);
  EXPECT_EQ(cuvec4i(1, 2, 3, 4)[4], 1);
  EXPECT_EQ(comps(cuvec3(1, 2, 3) * cuvec3(4, 5, 6)), (std::vector<double>{4, 10, 18}));
  EXPECT_EQ(comps(1.0 / cuvec2(2, 4)), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(comps(cuvec2i(7, -7) / cuvec2i(2, 2)), (std::vector<double>{3, -3}));
  EXPECT_EQ(comps(cuvec3i(1, 2, 3) * 2), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(cuvec2_cross(cuvec2(1, 0), cuvec2(0, 1)), 1.0);
  EXPECT_EQ(cuvec2_cross(cuvec2(0, 1), cuvec2(1, 0)), -1.0);
  EXPECT_EQ(cuvec2f_cross(cuvec2f(2, 3), cuvec2f(4, 5)), -2.0f);
  EXPECT_EQ(comps(cuvec3_cross(cuvec3(1, 0, 0), cuvec3(0, 1, 0))), (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(comps(cuvec3f_cross(cuvec3f(0, 1, 0), cuvec3f(0, 0, 1))), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(comps(cuvec3_cross(cuvec3(1, 2, 3), cuvec3(4, 5, 6))), (std::vector<double>{-3, 6, -3}));
  EXPECT_EQ(comps(cuvec3_normalize(cuvec3(3, 0, 4))), (std::vector<double>{0.6, 0, 0.8}));
  EXPECT_EQ(comps(cuvec3_proj(cuvec3(1, 2, 3), cuvec3(0, 0, 2))), (std::vector<double>{0, 0, 3}));
  cuvec4 ones(1, 1, 1, 1);
  EXPECT_EQ(cuvec4_norm(ones), 2.0);
  // The double norm is a double root: a sum of squares far below the float
  // range still normalises.
  EXPECT_EQ(comps(cuvec2_normalize(cuvec2(3e-30, 4e-30))), (std::vector<double>{3e-30 / 5e-30, 4e-30 / 5e-30}));
  test_cuvec2_1();
  test_cuvec2f_1();
  test_cudavect_logic1();
  test_cudavectf_logic1();
}

namespace {
struct vec_record {
  cuvec3 c3, n3, p3;
  cuvec3f c3f, n3f;
  cuvec4 n4;
  cuvec2i q2i;
  double d3, c2;
  float d4f;
};
__host__ __device__ inline void vec_values(vec_record* r) {
  cuvec3 a(1.5, -2, 3), b(0.25, 4, -1);
  r->c3 = cuvec3_cross(a, b);
  r->n3 = cuvec3_normalize(a * b + 2.0 * a);
  r->p3 = cuvec3_proj(a, b);
  r->d3 = cuvec3_dot(a, b);
  cuvec3f af(1.5f, -2, 3), bf(0.25f, 4, -1);
  r->c3f = cuvec3f_cross(af, bf);
  r->n3f = cuvec3f_normalize(-af / 3.0f);
  cuvec4 v4(1, 2, 3, 4);
  r->n4 = cuvec4_normalize(v4);
  r->q2i = cuvec2i(7, -7) / cuvec2i(2, 3) + cuvec2i(1, 1);
  r->c2 = cuvec2_cross(cuvec2(1, 2), cuvec2(3, 5));
  cuvec4f w(1, 2, 3, 4), x(4, 3, 2, 1);
  r->d4f = cuvec4f_dot(w, x);
}
__global__ void vec_values_kf(vec_record* r) { vec_values(r); }

// The documented steps again in Python doubles and numpy float32, with
// correctly rounded square roots (tests/known_answers.py).
constexpr double vec_c3[3] = {-10.0, 2.25, 6.5};
constexpr double vec_n3[3] = {0.26322992125835554, -0.9359286089185975, 0.23398215222964938};
constexpr double vec_p3[3] = {-0.1556776556776557, -2.4908424908424913, 0.6227106227106228};
constexpr double vec_c3f[3] = {-10.0, 2.25, 6.5};
constexpr double vec_n3f[3] = {-0.384110659f, 0.512147546f, -0.768221319f};  // the float values
constexpr double vec_n4[4] = {0.18257418583505536, 0.3651483716701107, 0.5477225575051661, 0.7302967433402214};
constexpr double vec_q2i[2] = {4, -1};  // 7 / 2 and -7 / 3 truncate
constexpr double vec_d3 = -10.625, vec_c2 = -1, vec_d4f = 20;
}  // namespace

// Exact on the host; a device may fuse products into sums, so the kernel's
// norms and projections there are compared within a tolerance.
TEST(cuvec, host_and_kernel_give_the_known_values) {
  kelcu_test::check_host_and_kernel(vec_values, vec_values_kf, [](const vec_record& r, bool device_math) {
    using kelcu_test::expect_table;
    expect_table(comps(r.q2i), vec_q2i, 0, "q2i");
    expect_table(comps(r.c3), vec_c3, 0, "c3");
    expect_table(comps(r.c3f), vec_c3f, 0, "c3f");
    EXPECT_EQ(r.c2, vec_c2);
    EXPECT_EQ(r.d4f, vec_d4f);
    expect_table(comps(r.n3), vec_n3, device_math ? 1e-15 : 0, "n3");
    expect_table(comps(r.p3), vec_p3, device_math ? 1e-14 : 0, "p3");
    expect_table(comps(r.n3f), vec_n3f, device_math ? 1e-6 : 0, "n3f");
    expect_table(comps(r.n4), vec_n4, device_math ? 1e-15 : 0, "n4");
    EXPECT_TRUE(kelcu_test::close_to(r.d3, vec_d3, device_math ? 1e-14 : 0));
  });
}

// To CUDA's vector of the same element type and size and back: x, y, z, w
// map one to one, and nothing is lost.
TYPED_TEST(every_vector, converts_to_and_from_the_cuda_vector) {
  using V = TypeParam;
  using T = typename V::value_type;
  using C = kelcu_test::cuda_vec_t<T, V::size>;
  const V v = make<V>({-3, 7, 123456789, -0.0});
  const C c = static_cast<C>(v);
  const T* cc = &c.x;  // CUDA's records are their components in order too
  for (int i = 0; i < V::size; ++i) EXPECT_EQ(std::memcmp(&cc[i], &v[i], sizeof(T)), 0) << "component " << i;
  const V back(c);
  EXPECT_EQ(std::memcmp(&back, &v, sizeof(V)), 0);
}

namespace {
// Usable where only constant initialisation is allowed: __constant__ and
// __device__ variables, constexpr.
constexpr cuvec3f k_axis(0.0f, 0.0f, 1.0f);
static_assert(k_axis.z == 1.0f && cuvec4i().w == 0, "constexpr construction");
__constant__ cuvec3f c_axis(0.0f, 0.0f, 1.0f);
__device__ cuvec2 d_pair(0.5, -0.25);
struct const_record {
  cuvec3f axis;
  cuvec2 pair;
};
__global__ void read_globals_kf(const_record* r) {
  r->axis = c_axis;
  r->pair = d_pair;
}
}  // namespace

TEST(cuvec, constant_and_device_globals_read_in_a_kernel) {
  KELCU_REQUIRE_DEVICE();
  const const_record r = kelcu_test::run_in_kernel(read_globals_kf);
  EXPECT_EQ(comps(r.axis), comps(k_axis));
  EXPECT_EQ(comps(r.pair), (std::vector<double>{0.5, -0.25}));
}
