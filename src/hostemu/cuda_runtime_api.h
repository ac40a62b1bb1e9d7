// The host build's <cuda_runtime_api.h>: first on the include path of
// duverovo3::kelcuda_host, so a .cu file written for a GPU compiles
// unchanged against the emulation.
#pragma once

#include "kelcu_hostemu.hpp"
