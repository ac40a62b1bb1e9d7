/// @file kelcu_cpu.hpp
/// The instruction-set levels of the host's vector paths: what the processor
/// offers, found once, and one switch that caps the level every vectorised
/// host path uses (the 3 x 3 and 4 x 4 lanes of `dets` and `inverses`, the
/// Philox host fills, `hbuff_sum_exact`). Every level gives the same bits;
/// the switch exists for tests and measurements.
#pragma once

namespace kelcuda {

/// Instruction-set levels, each one including those below it. `avx2` means
/// AVX2 with FMA; `sse2` is the x86-64 baseline. `best` asks for the highest
/// level the processor has.
enum class host_simd : int { scalar = 0, sse2 = 1, avx = 2, avx2 = 3, avx512f = 4, best = 255 };

/// The highest level the processor and the operating system support
/// (`scalar` on hosts other than x86-64), detected once, before main.
host_simd host_simd_supported();

/// Caps the level of every vectorised host path at `cap` and returns the
/// level now in effect: the lower of `cap` and host_simd_supported(), so a
/// level the processor lacks gives its highest one. The cap starts at the
/// environment variable KELCUDA_HOST_SIMD when it names a level (`scalar`,
/// `sse2`, `avx`, `avx2`, `avx512f`, `best`), else at `best`. Safe to call
/// from any thread; a call running at the same time may use either level.
host_simd set_host_simd(host_simd cap);

/// The level in effect: the cap, bounded by what the processor supports.
host_simd get_host_simd();

/// The lower-case name of a level, as KELCUDA_HOST_SIMD spells it.
const char* host_simd_name(host_simd level);

}  // namespace kelcuda
