/// @file kelcu_simd.hpp
/// How the library's vectorised host paths are written and chosen, on top of
/// the levels of kelcu_cpu.hpp.
///
/// Lane code for a level sits between KELCU_SIMD_BEGIN_AVX (or _AVX2,
/// _AVX512F) and KELCU_SIMD_END, inside `#ifdef KELCU_SIMD_X86`: the region
/// is compiled for that level's instructions, templates defined in it
/// included, while the rest of the file keeps the baseline, so the file
/// runs on any x86-64 processor. Both compilers (the host compiler and
/// nvcc, which passes the pragmas to it) take the same text. A function in
/// the region that calls templates defined outside it (compiled for the
/// baseline) is marked KELCU_SIMD_FLATTEN so that they are inlined into it
/// and take its level.
///
/// The choice is made at run time, per call, with simd_allows(path, level):
/// true when the processor has the level and neither the switch of
/// kelcu_cpu.hpp nor the path's own cap (the older per-unit switches) keeps
/// it below. One relaxed load; the detection itself runs once.
#pragma once

#include "../kelcu_cpu.hpp"

#if defined(__x86_64__) && !defined(__CUDA_ARCH__)
#define KELCU_SIMD_X86 1
#include <immintrin.h>

#define KELCU_SIMD_PRAGMA_(x) _Pragma(#x)
#define KELCU_SIMD_BEGIN_(targets) KELCU_SIMD_PRAGMA_(GCC push_options) KELCU_SIMD_PRAGMA_(GCC target(targets))
#define KELCU_SIMD_BEGIN_AVX KELCU_SIMD_BEGIN_("avx")
#define KELCU_SIMD_BEGIN_AVX2 KELCU_SIMD_BEGIN_("avx2,fma")
#define KELCU_SIMD_BEGIN_AVX512F KELCU_SIMD_BEGIN_("avx512f,avx2,fma")
#define KELCU_SIMD_END KELCU_SIMD_PRAGMA_(GCC pop_options)
#define KELCU_SIMD_FLATTEN __attribute__((flatten))
#endif

namespace kelcuda {
namespace detail {

/// The vectorised host paths, each with a cap of its own besides the
/// common one.
enum class simd_path : int { dets = 0, philox = 1, exact_sum = 2 };
constexpr int kSimdPaths = 3;

/// The level in effect for path p.
host_simd simd_level(simd_path p);

/// Whether path p may use the code written for `level`.
inline bool simd_allows(simd_path p, host_simd level) {
  return static_cast<int>(simd_level(p)) >= static_cast<int>(level);
}

/// Caps path p alone (the common cap still applies) and returns the level
/// now in effect for it.
host_simd set_simd_path_cap(simd_path p, host_simd cap);

}  // namespace detail
}  // namespace kelcuda
