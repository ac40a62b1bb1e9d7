// A .cpp file of a CUDA project, compiled by the host compiler (not nvcc):
// every public header through the umbrella header, its types and host
// functions usable; device-only helpers stay out of sight.
#include <gtest/gtest.h>

#include <cstring>
#include <duverovo3/duverovo3.hpp>
#include <vector>

#ifdef __CUDACC__
#error "this file is meant for the host compiler"
#endif

TEST(HostCompilerFile, TypesAndHostFunctions) {
  using namespace kelcuda;
  const cuvec3 a(1, 2, 3), b(4, -5, 6);
  EXPECT_EQ(cuvec3_dot(a, b), 12.0);
  const cuvec3 c = cuvec3_cross(a, b);
  EXPECT_EQ(c.x, 27.0);
  EXPECT_EQ(c.y, 6.0);
  EXPECT_EQ(c.z, -13.0);
  EXPECT_EQ(cumat3(2, 0, 0, 0, 3, 0, 0, 0, 4).det(), 24.0);
  cmp::cucomp128 z(1, 1);
  z *= cmp::cucomp128(1, -1);
  EXPECT_EQ(z.re, 2.0);
  EXPECT_EQ(z.im, 0.0);
  EXPECT_EQ(mod(-1.0, 3.0), 2.0);
  EXPECT_EQ(util::kelcpu_cputhreading_threadplan(1000, 16), 1);
  // Word 0 of seed 7 (counter 0, key (7, 0)), what curand() gives after
  // curand_init(7, 0, 0); the host fill gives the same from the host
  // generator order.
  EXPECT_EQ(random::philox_word(7, 0, 0), 0xf4607a2du);
  unsigned w[4] = {0, 0, 0, 0};
  random::philox_stream s{7, 0};
  EXPECT_EQ(random::hbuff_philox_u32(w, 4, &s), kelcu_success);
  EXPECT_EQ(w[0], 0xf4607a2du);
  EXPECT_EQ(s.offset, 4u);
  EXPECT_NE(std::strlen(version()), 0u);
}
