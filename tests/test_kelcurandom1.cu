#include <climits>
#include <cmath>
#include <set>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurandom1.hpp"

using namespace kelcuda::random;

namespace {

// Inverse of an odd number modulo 2^32 (Newton's iteration).
unsigned int inverse_mod32(unsigned int a) {
  unsigned int x = a;
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}

// A state whose next xoroshiro64** output is u: the output depends on the
// first word only, as rotl(s0 * 0x9E3779BB, 5) * 5, which is invertible.
xs64ss_state state_giving(unsigned int u) {
  unsigned int v = u * inverse_mod32(5u);
  v = (v >> 5) | (v << 27);
  return xs64ss_state(v * inverse_mod32(0x9E3779BBu), 12345u);
}

}  // namespace

TEST(kelcurandom1, seeded_global_draws_through_null) {
  rand_seed(0);
  for (unsigned int expect : {4273641670u, 937223375u, 2149736408u, 2125988915u}) EXPECT_EQ(randui32(nullptr), expect);
  rand_seed(0);
  EXPECT_EQ(rand(nullptr), 0.9950347407720983);
  EXPECT_EQ(rand(nullptr), 937223375.0 * 0x1p-32);
  rand_seed(0);
  for (int expect : {5, 7, 8, 7}) EXPECT_EQ(randint(0, 10, nullptr), expect);
}

TEST(kelcurandom1, unseeded_global_state_gives_the_zero_draws) {
  global_randstate = xs64ss_state();
  EXPECT_EQ(randui32(nullptr), 0u);
  EXPECT_EQ(randint(-4, 9, nullptr), -4);
  EXPECT_EQ(randf(nullptr), 0.0f);
  EXPECT_EQ(rand(nullptr), 0.0);
  EXPECT_EQ(randnf(nullptr), INFINITY);
  EXPECT_EQ(randn(nullptr), INFINITY);
  rand_next(nullptr);
  rand_state_increment(0, nullptr);
  EXPECT_EQ(global_randstate.s[0] | global_randstate.s[1], 0u);
}

TEST(kelcurandom1, state_crafting_helper_hits_its_target) {
  for (unsigned int u : {0u, 1u, 4273641670u, 0xFFFFFFFFu}) {
    xs64ss_state s = state_giving(u);
    EXPECT_EQ(xs64ss_next(&s), u);
  }
}

TEST(kelcurandom1, uniform_ends) {
  struct {
    unsigned int u;
    float f;
    double d;
  } cases[] = {
      {0u, 0.0f, 0.0},
      {4294967167u, 0x1.fffffep-1f, 4294967167.0 * 0x1p-32},  // last output below the rounding point
      {4294967168u, 1.0f, 4294967168.0 * 0x1p-32},
      {0xFFFFFFFFu, 1.0f, 0.9999999997671694},
  };
  for (auto& c : cases) {
    xs64ss_state a = state_giving(c.u), b = a;
    EXPECT_EQ(randf(&a), c.f) << c.u;
    EXPECT_EQ(rand(&b), c.d) << c.u;
    EXPECT_LT(c.d, 1.0);
  }
}

TEST(kelcurandom1, randint_values_and_ranges) {
  xs64ss_state s(99u);
  std::set<int> seen;
  int largest = 0;
  for (int i = 0; i < 20000; ++i) {
    int v = randint(0, 10, &s);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
    int w = randint(0, 100000, &s);
    ASSERT_LE(w, 65535);
    largest = w > largest ? w : largest;
    int x = randint(5, 2, &s);  // a negative span: offsets 0, 1, 2
    ASSERT_TRUE(x >= 5 && x <= 7) << x;
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_GT(largest, 60000);

  // A zero span returns low and still takes one step.
  xs64ss_state a(7u), b(7u);
  EXPECT_EQ(randint(42, 42, &a), 42);
  rand_next(&b);
  EXPECT_EQ(a.s[0], b.s[0]);
  EXPECT_EQ(a.s[1], b.s[1]);

  // Spans and sums wrap in 32 bits: INT_MAX - INT_MIN is -1, so every
  // offset is 0; a sum past INT_MAX wraps to negative values.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(randint(INT_MIN, INT_MAX, &s), INT_MIN);
  bool wrapped = false;
  for (int i = 0; i < 200; ++i) {
    int v = randint(INT_MAX - 10, INT_MIN + 53, &s);  // span 64 once wrapped
    wrapped = wrapped || v < 0;
  }
  EXPECT_TRUE(wrapped);
}

TEST(kelcurandom1, draw_step_counts_and_increment) {
  xs64ss_state a(5u), b(5u);
  float n1 = randnf(&a);
  float u1 = randf(&b), u2 = randf(&b);
  EXPECT_EQ(a.s[0], b.s[0]);
  EXPECT_EQ(n1, std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2));
  double n2 = randn(&a);
  double d1 = rand(&b), d2 = rand(&b);
  EXPECT_EQ(a.s[1], b.s[1]);
  EXPECT_EQ(n2, std::sqrt(-2.0 * std::log(d1)) * std::cos(6.283185307179587 * d2));

  xs64ss_state c(11u), d(11u);
  rand_state_increment(0, &c);
  rand_next(&d);
  EXPECT_EQ(c.s[0], d.s[0]);
  EXPECT_EQ(c.s[1], d.s[1]);
  xs64ss_state e(0xFFFFFFFFu, 3u), f(1u, 3u);  // 0xFFFFFFFF + 2 wraps to 1
  rand_state_increment(2, &e);
  rand_next(&f);
  EXPECT_EQ(e.s[0], f.s[0]);
  xs64ss_state g(10u, 3u), h(7u, 3u);
  rand_state_increment(-3, &g);
  rand_next(&h);
  EXPECT_EQ(g.s[1], h.s[1]);

  xs64ss_state z = state_giving(0u);  // u1 = 0: an infinite normal
  EXPECT_TRUE(std::isinf(randnf(&z)));
  xs64ss_state one = state_giving(0xFFFFFFFFu);  // randf gives 1: normal 0
  EXPECT_EQ(randnf(&one), 0.0f);
}

namespace {
struct draw_record {
  unsigned int u[8];
  int ints[8];
  float f[8], nf[8];
  double d[8], nd[8];
  unsigned int after[2];
};

__host__ __device__ inline void draw_sequences(draw_record* r) {
  xs64ss_state s(2024u);
  rand_state_increment(17, &s);
  for (int i = 0; i < 8; ++i) {
    r->u[i] = randui32(&s);
    r->ints[i] = randint(-50, 50 + i, &s);
    r->f[i] = randf(&s);
    r->d[i] = rand(&s);
    r->nf[i] = randnf(&s);
    r->nd[i] = randn(&s);
  }
  r->after[0] = s.s[0];
  r->after[1] = s.s[1];
}
__global__ void draw_sequences_kf(draw_record* r) { draw_sequences(r); }

// From the algorithms: xoroshiro64** and the bounded integers in Python
// integers, the uniforms in numpy float32 and Python doubles, the normals
// in mpmath from the same uniforms (tests/known_answers.py).
constexpr draw_record draws_expected = {
    {3977473156u, 3781521384u, 1775234197u, 2303790797u, 1310551412u, 1177737869u, 3897300085u, 3368553086u},
    {-40, -24, 11, 42, 33, -25, 17, -6},
    {0.74376446f, 0.788992107f, 0.2727696f, 0.677836478f, 0.949429631f, 0.630289614f, 0.377930611f, 0.0558557808f},
    {-1.14491343f, -1.46762657f, -0.473250508f, 1.58967781f, 1.34862578f, 0.11055053f, 0.189723939f, -1.33822453f},
    {0.6686380635946989, 0.3850540569983423, 0.6103453964460641, 0.5521455872803926, 0.47051279060542583,
     0.6843706329818815, 0.34625112591311336, 0.4820362897589803},
    {-0.0722375365883245, -0.794380860730962, 1.3297364583755447, 1.0901769344882641, -1.3973985616324966,
     1.2171558161601441, -1.5958709925246652, -0.13661843318679776},
    {0x7DA4089Bu, 0x1C72A677u},
};
}  // namespace

// Integers and uniforms are exact on both sides; the normals go through each
// side's logarithm, square root and cosine, so they are compared within a
// tolerance (a few ulps on the host, looser for a device's own functions).
TEST(kelcurandom1, host_and_kernel_give_the_known_draws) {
  kelcu_test::check_host_and_kernel(draw_sequences, draw_sequences_kf, [](const draw_record& r, bool device_math) {
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(r.u[i], draws_expected.u[i]) << i;
      EXPECT_EQ(r.ints[i], draws_expected.ints[i]) << i;
      EXPECT_EQ(r.f[i], draws_expected.f[i]) << i;
      EXPECT_EQ(r.d[i], draws_expected.d[i]) << i;
      EXPECT_TRUE(kelcu_test::close_to(r.nf[i], draws_expected.nf[i], device_math ? 4e-6 : 5e-7)) << i;
      EXPECT_TRUE(kelcu_test::close_to(r.nd[i], draws_expected.nd[i], device_math ? 1e-14 : 1e-15)) << i;
    }
    EXPECT_EQ(r.after[0], draws_expected.after[0]);
    EXPECT_EQ(r.after[1], draws_expected.after[1]);
  });
}
