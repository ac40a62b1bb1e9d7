#include "kelxoroshiro.hpp"

namespace kelcuda {
namespace random {
namespace xoroshiro {

xs64ss_state xs64ss_globalstate;
xs128pp_state xs128pp_globalstate;

void xs64ss_seed(unsigned int seed) { xs64ss_globalstate = xs64ss_state(seed); }
void xs128pp_seed(unsigned long seed) { xs128pp_globalstate = xs128pp_state(seed); }

}  // namespace xoroshiro
}  // namespace random
}  // namespace kelcuda
