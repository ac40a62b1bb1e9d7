#include <vector>

#include "kelcu_testutil.hpp"
#include "kelxoroshiro.hpp"

using namespace kelcuda::random::xoroshiro;

TEST(kelxoroshiro, xs64ss_seeding_and_sequences) {
  xs64ss_state s(0u);
  EXPECT_EQ(s.s[0], 0xD9C0799Cu);
  EXPECT_EQ(s.s[1], 0xAF362E10u);
  for (unsigned int expect : {0xFEBA98C6u, 0x37DCE4CFu, 0x80225FD8u, 0x7EB80433u}) EXPECT_EQ(xs64ss_next(&s), expect);
  xs64ss_state t(1u, 2u);
  for (unsigned int expect : {3802928447u, 813792938u, 1618621494u, 2955957307u}) EXPECT_EQ(xs64ss_next(&t), expect);
}

TEST(kelxoroshiro, xs128pp_seeding_sequences_and_jump) {
  xs128pp_state s(0ul);
  EXPECT_EQ(s.s[0], 0x6E789E6AA1B965F4ul);
  EXPECT_EQ(s.s[1], 0x06C45D188009454Ful);
  for (unsigned long expect : {0x753CFB8321C2AB43ul, 0xF77373150CFDC669ul, 0x7BFB97AEDEC6F296ul})
    EXPECT_EQ(xs128pp_next(&s), expect);
  xs128pp_state t(1ul, 2ul);
  xs128pp_state u = t;
  EXPECT_EQ(xs128pp_next(&t), 3ul);
  xs128pp_jump(&u);
  EXPECT_EQ(u.s[0], 0x66FBD4BE1DF0A7B5ul);
  EXPECT_EQ(u.s[1], 0x830C3DDBB4AA3172ul);
  EXPECT_EQ(xs128pp_rotl(0x8000000000000001ul, 0), 0x8000000000000001ul);
  EXPECT_EQ(xs128pp_rotl(0x8000000000000001ul, 1), 3ul);
  EXPECT_EQ(xs128pp_rotl(1ul, 63), 0x8000000000000000ul);
}

// The jump is a linear map of the state, as is one step: they commute.
TEST(kelxoroshiro, jump_commutes_with_next) {
  for (unsigned long seed : {0ul, 1ul, 0xDEADBEEFul}) {
    xs128pp_state a(seed), b(seed);
    xs128pp_next(&a);
    xs128pp_jump(&a);
    xs128pp_jump(&b);
    xs128pp_next(&b);
    EXPECT_EQ(a.s[0], b.s[0]);
    EXPECT_EQ(a.s[1], b.s[1]);
  }
}

TEST(kelxoroshiro, zero_state_is_a_fixed_point) {
  xs64ss_state a;
  xs128pp_state b;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(xs64ss_next(&a), 0u);
    EXPECT_EQ(xs128pp_next(&b), 0ul);
  }
  xs128pp_jump(&b);
  EXPECT_EQ(a.s[0] | a.s[1], 0u);
  EXPECT_EQ(b.s[0] | b.s[1], 0ul);
}

TEST(kelxoroshiro, global_seeding) {
  xs64ss_seed(0u);
  xs128pp_seed(0ul);
  EXPECT_EQ(xs64ss_globalstate.s[0], 0xD9C0799Cu);
  EXPECT_EQ(xs128pp_globalstate.s[1], 0x06C45D188009454Ful);
}

namespace {
struct xoro_record {
  unsigned int a[16];
  unsigned long b[16];
  unsigned long jumped[2];
  unsigned int mix32[4];
};

__host__ __device__ inline void xoro_sequences(xoro_record* r) {
  xs64ss_state s(12345u);
  xs128pp_state t(678ul);
  for (int i = 0; i < 16; ++i) {
    r->a[i] = xs64ss_next(&s);
    r->b[i] = xs128pp_next(&t);
  }
  xs128pp_jump(&t);
  r->jumped[0] = t.s[0];
  r->jumped[1] = t.s[1];
  unsigned int x = 0;
  for (int i = 0; i < 4; ++i) r->mix32[i] = splitmix32_next(&x);
}

__global__ void xoro_sequences_kf(xoro_record* r) { xoro_sequences(r); }

// From the algorithms in Python integers modulo 2^32 and 2^64
// (tests/known_answers.py).
constexpr xoro_record xoro_expected = {
    {0x09335AA1u, 0xFED6B15Eu, 0x97E75DCDu, 0xC569BEBAu, 0xA31C24B9u, 0xDD0AA876u, 0xE2D3F866u, 0x52B4D5C6u,
     0x3B50E538u, 0xB705B68Fu, 0xD5684B00u, 0x046E8E4Eu, 0x78F9EA10u, 0xAAB161B3u, 0x1B4C4EB0u, 0x0FBB2F61u},
    {0x3A8B854796060DEAul, 0x53202E60CF095673ul, 0x63CB9053A866D3A7ul, 0xB39C9C33D2FAF756ul, 0x8E8C7B1C96396623ul,
     0x819241B47A423A3Dul, 0xBB09D1ACEF0020CBul, 0xE457D24D2C093696ul, 0x9F543E75809C31A1ul, 0x4B7F875AF7A5EF1Bul,
     0xCF938181558FE92Cul, 0xAFF05A5BDFB5ED76ul, 0xA1D72FD1AA838C2Ful, 0xE8E104C702C6E803ul, 0x5984F66DA843C664ul,
     0xDA4F9594ECB718E0ul},
    {0x1129BB58CB94B8AEul, 0xA1CFC06711CC18ACul},
    {0x64625032u, 0xD9C0799Cu, 0xAF362E10u, 0x7FA88912u},
};
}  // namespace

// Integer generators: the same bits on both sides.
TEST(kelxoroshiro, host_and_kernel_give_the_known_sequences) {
  kelcu_test::check_host_and_kernel(xoro_sequences, xoro_sequences_kf, [](const xoro_record& r, bool) {
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(r.a[i], xoro_expected.a[i]) << i;
      EXPECT_EQ(r.b[i], xoro_expected.b[i]) << i;
    }
    EXPECT_EQ(r.jumped[0], xoro_expected.jumped[0]);
    EXPECT_EQ(r.jumped[1], xoro_expected.jumped[1]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.mix32[i], xoro_expected.mix32[i]) << i;
  });
}
