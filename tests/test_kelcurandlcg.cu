#include <cmath>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurandlcg.hpp"

using namespace kelcuda::random::lcg;

namespace {
// The seed x with (mult x + 1) mod m = target, by the extended Euclidean
// inverse of mult modulo m.
long long predecessor(long long target, long long mult, long long m) {
  long long r0 = m, r1 = mult % m, t0 = 0, t1 = 1;
  while (r1 != 0) {
    long long q = r0 / r1, r = r0 - q * r1, t = t0 - q * t1;
    r0 = r1, r1 = r, t0 = t1, t1 = t;
  }
  long long inv = ((t0 % m) + m) % m;
  unsigned long long p = static_cast<unsigned long long>((target - 1 + m) % m) * static_cast<unsigned long long>(inv);
  return static_cast<long long>(p % static_cast<unsigned long long>(m));
}
}  // namespace

TEST(kelcurandlcg, dpr32_steps) {
  struct {
    int start;
    std::vector<int> steps;
  } cases[] = {
      {1, {25138, 95022995, 54337828, 90382309, 439272662}},
      {0, {1}},
      {-1, {536845776}},
      {2147483647, {536845776}},
      {156125487, {0}},
  };
  for (auto& c : cases) {
    int s = c.start;
    for (int expect : c.steps) {
      dpr32_nextseed(&s);
      EXPECT_EQ(s, expect) << "from " << c.start;
    }
  }
  dpr32_nextseed(nullptr);  // no effect, no crash
}

TEST(kelcurandlcg, dpr64_steps) {
  long s = 0;
  for (long expect : {1L, 1201634L, 814057203L, 2017707070L, 1879451L}) {
    dpr64_nextseed(&s);
    EXPECT_EQ(s, expect);
  }
  s = 3447778238L;
  dpr64_nextseed(&s);
  EXPECT_EQ(s, 0);
  // A seed of large magnitude wraps in the product and still lands in range.
  for (long big : {-1L, 9223372036854775807L, -9223372036854775807L - 1}) {
    s = big;
    dpr64_nextseed(&s);
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 4294967294L);
  }
  dpr64_nextseed(nullptr);
}

TEST(kelcurandlcg, uniform_draws_and_their_ends) {
  int s = 156125487;
  EXPECT_EQ(dpr32_randf(&s), 0.0f);
  EXPECT_EQ(s, 0);
  // Stepped seeds 2^29 - 16 .. 2^29 - 1 round to 2^29 and give exactly 1.
  for (int target : {536870896, 536870911, 536870895}) {
    int pred = static_cast<int>(predecessor(target, dpr32_mult, dpr32_mod));
    float u = dpr32_randf(&pred);
    EXPECT_EQ(pred, target);
    if (target >= 536870896)
      EXPECT_EQ(u, 1.0f) << target;
    else
      EXPECT_LT(u, 1.0f) << target;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dpr32_randf(nullptr), 25138.0f * 0x1p-29f);
  EXPECT_EQ(dpr64_randd(nullptr), 1.0 / 4294967294.0);
  EXPECT_EQ(dpr64_randf(nullptr), 0x1p-32f);
  long big = 3447778238L;  // steps to 0
  EXPECT_EQ(dpr64_randd(&big), 0.0);
  // The stepped seed 4294967294 gives exactly 1 in both draws.
  long pre = predecessor(4294967294L, random_dpr64_mult, random_dpr64_mod);
  long a = pre, b = pre;
  EXPECT_EQ(dpr64_randd(&a), 1.0);
  EXPECT_EQ(dpr64_randf(&b), 1.0f);
}

TEST(kelcurandlcg, normal_draw_takes_two_steps_and_matches_box_muller) {
  int s = 12345, t = 12345;
  float v = dpr32_randnf(&s);
  float u1 = dpr32_randf(&t), u2 = dpr32_randf(&t);
  EXPECT_EQ(s, t);
  EXPECT_EQ(v, std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2));
  int zero = 156125487;  // first uniform 0: an infinity
  EXPECT_TRUE(std::isinf(dpr32_randnf(&zero)));
  EXPECT_EQ(dpr32_randnf(nullptr), dpr32_randnf(nullptr));
}

// From any start the recurrence returns after 2^29 steps and not after 2^28:
// its period divides 2^29 but not 2^28, so it is exactly 2^29.
TEST(kelcurandlcg, dpr32_has_full_period) {
  for (int start : {0, 777}) {
    int s = start;
    bool back_at_half = false;
    for (int i = 1; i <= (1 << 29); ++i) {
      dpr32_nextseed(&s);
      if (i == (1 << 28)) back_at_half = (s == start);
    }
    EXPECT_EQ(s, start);
    EXPECT_FALSE(back_at_half);
  }
}

namespace {
struct lcg_record {
  int seeds32[8];
  long seeds64[8];
  float f32[8], f64[8], n32[8];
  double d64[8];
};

__host__ __device__ inline void lcg_sequences(lcg_record* r) {
  int s = 1;
  long l = 0;
  for (int i = 0; i < 8; ++i) {
    dpr32_nextseed(&s);
    r->seeds32[i] = s;
    dpr64_nextseed(&l);
    r->seeds64[i] = l;
  }
  int a = 42, c = 7;
  long b = 99, d = 5;
  for (int i = 0; i < 8; ++i) {
    r->f32[i] = dpr32_randf(&a);
    r->f64[i] = dpr64_randf(&b);
    r->d64[i] = dpr64_randd(&d);
    r->n32[i] = dpr32_randnf(&c);
  }
}

__global__ void lcg_sequences_kf(lcg_record* r) { lcg_sequences(r); }

// From the recurrences in Python integers; the uniforms in numpy float32 and
// Python doubles, the normals (through logf and cosf) in mpmath from the
// same float uniforms (tests/known_answers.py).
constexpr lcg_record lcg_expected = {
    {25138, 95022995, 54337828, 90382309, 439272662, 172857591, 224974152, 313942729},
    {1, 1201634, 814057203, 2017707070, 1879451, 3552513609, 2346382753, 3831258065},
    {0.00196649693f, 0.431833327f, 0.99414891f, 0.921011329f, 0.462424964f, 0.976266026f, 0.399108052f, 0.379156321f},
    {0.0276979208f, 0.736790657f, 0.933948219f, 0.00448626466f, 0.843384802f, 0.0255358946f, 0.773032784f,
     0.727329135f},
    {0.284728259f, -0.842114508f, -0.456240505f, -3.17109323f, 0.25236398f, 0.605743289f, 1.6825664f, 0.633170664f},
    {0.001398885157610702, 0.9465682042979487, 0.5907703293910112, 0.1230518252696152, 0.1339197767125069,
     0.42301291247038775, 0.27493218042651757, 0.5806855382773493},
};
}  // namespace

// Seeds and uniforms are exact on both sides; the normals go through each
// side's logf and cosf, so they are compared within a tolerance (a few
// float ulps on the host, looser for a device's own functions).
TEST(kelcurandlcg, host_and_kernel_give_the_known_sequences) {
  kelcu_test::check_host_and_kernel(lcg_sequences, lcg_sequences_kf, [](const lcg_record& r, bool device_math) {
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(r.seeds32[i], lcg_expected.seeds32[i]) << i;
      EXPECT_EQ(r.seeds64[i], lcg_expected.seeds64[i]) << i;
      EXPECT_EQ(r.f32[i], lcg_expected.f32[i]) << i;
      EXPECT_EQ(r.f64[i], lcg_expected.f64[i]) << i;
      EXPECT_EQ(r.d64[i], lcg_expected.d64[i]) << i;
      EXPECT_TRUE(kelcu_test::close_to(r.n32[i], lcg_expected.n32[i], device_math ? 4e-6 : 5e-7)) << i;
    }
  });
}
