// The host build's <cuda_runtime.h>: first on the include path of
// duverovo3::kelcuda_host, so a .cu file written for a GPU compiles
// unchanged against the emulation. Alone it gives the whole emulated
// runtime and kernel language.
//
// __CUDACC__ and __CUDA_ARCH__ stay undefined: code under them is device
// code for nvcc (inline PTX, the toolkit's device-only paths), which the
// host compiler cannot build. __CUDACC_VER_MAJOR__/_MINOR__ name the
// runtime version the emulation stands in for.
#pragma once

#ifndef __CUDA_RUNTIME_H__
#define __CUDA_RUNTIME_H__
#endif

#include "kelcu_hostemu.hpp"
