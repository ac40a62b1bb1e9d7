// The host build's <cuda_profiler_api.h>: no profiler to start or stop.
#pragma once

#include "kelcu_hostemu.hpp"

inline cudaError_t cudaProfilerStart() { return cudaSuccess; }
inline cudaError_t cudaProfilerStop() { return cudaSuccess; }
