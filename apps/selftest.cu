// Runs every self-test routine of the library, in order, and prints what
// each prints. The working directory must hold a test_scripts/ folder.
#include <cstdio>

#include "cuvec2.hpp"
#include "cuvec2f.hpp"
#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "kelcu_comp128.hpp"
#include "kelcu_comp64.hpp"
#include "kelcu_cudafunctions.hpp"
#include "kelcuarray.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcumath.hpp"
#include "kelcuphilox.hpp"
#include "kelcurandlcg.hpp"
#include "kelcurandom_tests1.hpp"
#include "kelcurarray.hpp"

int main(int, char**) {
  std::puts("DUVEROVO3: Cuda Library Tests.");
  kelcuda::test_cuarray();
  kelcuda::test_kelcurarray1();
  kelcuda::random::lcg::test_dprg32();
  kelcuda::random::lcg::test_dprg64();
  kelcuda::test_dbuff_rand_dpr32();
  kelcuda::random::kelcurand_tests1();  // runs both statistics routines too
  kelcuda::random::test_philox_pairs();
  kelcuda::test_kelcumath1();
  kelcuda::test_cuvec2_1();
  kelcuda::test_cuvec2f_1();
  kelcuda::test_cudavect_logic1();
  kelcuda::test_cudavectf_logic1();
  kelcuda::cmp::test_cucomp128_1();
  kelcuda::cmp::test_cucomp64_1();
  std::fflush(stdout);
  return 0;
}
