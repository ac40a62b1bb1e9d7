#include "kelcu_testutil.hpp"
#include "kelcusplitmix.hpp"

using namespace kelcuda::random::xoroshiro;

TEST(kelcusplitmix, published_sequences_from_zero) {
  unsigned int x = 0;
  for (unsigned int expect : {0x64625032u, 0xD9C0799Cu, 0xAF362E10u}) EXPECT_EQ(splitmix32_next(&x), expect);
  EXPECT_EQ(x, 3u * 0x9E3779B9u);
  unsigned long y = 0;
  for (unsigned long expect : {0xE220A8397B1DCDAFul, 0x6E789E6AA1B965F4ul, 0x06C45D188009454Ful})
    EXPECT_EQ(splitmix64_nextint(&y), expect);
  unsigned long z = 0;
  splitmix64_next(&z);
  EXPECT_EQ(z, 0x9E3779B97F4A7C15ul);
}
