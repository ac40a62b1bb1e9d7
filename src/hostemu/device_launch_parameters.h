// The host build's <device_launch_parameters.h>: blockIdx, threadIdx,
// blockDim, gridDim and warpSize come with the emulation.
#pragma once

#include "kelcu_hostemu.hpp"
