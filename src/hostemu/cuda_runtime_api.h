// The host build's <cuda_runtime_api.h>: the runtime calls without the
// kernel language's extras; here the same as <cuda_runtime.h>.
#pragma once

#include "kelcu_hostemu.hpp"
