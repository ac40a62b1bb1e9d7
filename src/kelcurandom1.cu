#include "kelcurandom1.hpp"

namespace kelcuda {
namespace random {

xs64ss_state global_randstate;

void rand_seed(unsigned int seed) { global_randstate = xs64ss_state(seed); }

}  // namespace random
}  // namespace kelcuda
