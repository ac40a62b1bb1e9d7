/// @file kelcurandom_tests1.hpp
/// Self-tests of the distribution layer: they reseed global_randstate, print
/// draws and statistics of the normal draws, and check nothing.
#pragma once

namespace kelcuda {
namespace random {

void kelcurand_tests1();
void kelcurand_tests1_randstat1();  // randnf, single precision
void kelcurand_tests1_randstat2();  // randn, double precision

}  // namespace random
}  // namespace kelcuda
