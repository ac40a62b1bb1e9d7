/// @file kelcuarray_dops.hpp
/// Operations on a caller's device buffer: sum, minimum/maximum and fill.
/// Provided for float, double and int. Each is synchronous and prints its
/// line when a CUDA error is pending; an error left by earlier work is
/// printed but neither fails the call nor changes its result.
#pragma once

#include <cmath>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {

/// The reductions grow their launch with sqrt(N), so the partial results that
/// come back to the host stay few: nblocks blocks of clamp(floor(sqrt(N / div)),
/// 1, 512) threads, or a single thread up to N = small.
inline kelcu_geometry dbuff_reduction_geometry(int N, int small, int nblocks, int div) {
  if (N <= small) return {1, 1};
  int nt = static_cast<int>(::sqrtf(static_cast<float>(N / div)));
  nt = nt > 512 ? 512 : (nt < 1 ? 1 : nt);
  return {nblocks, nt};
}
inline kelcu_geometry dbuff_sum_geometry(int N) { return dbuff_reduction_geometry(N, 100, 10, 10); }
inline kelcu_geometry dbuff_minmax_geometry(int N) { return dbuff_reduction_geometry(N, 25, 25, 25); }

/// Sum of the N elements of a device buffer: per-thread grid-stride sums
/// combined on the host in slot order. 0 for a null buffer or N < 1, and
/// when the call's own allocation, launch or copy failed.
template <typename T>
T dbuff_sum(T* dbuff, int N);

/// Smallest and largest element. Either output may be null; both receive 0 for
/// a null buffer or N < 1. NaN elements never replace a running value, except
/// as a thread's first element.
template <typename T>
void dbuff_minmax(T* dbuff, int N, T* min, T* max);

/// Sets every element to val with the caller's launch geometry (unclamped).
template <typename T>
void dbuff_setall(T* dbuff, int N, T val, int nblocks, int nthreads);

/// Fill N floats with dpr32 uniforms (or normals) in one launch of the given
/// geometry. Thread t draws from its own seed: entry 0 is step(seed + 1),
/// entry j is step(entry j-1 + j + 1); the caller's seed becomes the last
/// entry (a null seed starts from 1 and is not written). Element k is the
/// (k / G + 1)-th draw of the stream of entry k mod G. A null buffer or
/// N <= 0 does nothing; a failed scratch allocation launches nothing and
/// leaves the seed. CUDA errors print "kelcu::dbuff_rand_dpr32 error: ...";
/// so does a geometry of more than 2^31 - 1 threads, which launches nothing
/// and leaves the seed.
void dbuff_rand_dpr32(float* dbuff, int N, int* seed, int nblocks, int nthreads);
void dbuff_rand_dpr32n(float* dbuff, int N, int* seed, int nblocks, int nthreads);
/// Kept for callers of the 64-bit generator: touches nothing.
void dbuff_rand_dpr64(float* dbuff, int N, long* seed, int nblocks, int nthreads);
__global__ void dbuff_rand_dpr32_kf(float* dbuff, int N, int* dseeds);
__global__ void dbuff_rand_dpr32n_kf(float* dbuff, int N, int* dseeds);

/// Times both fills on 5000 x 5000 floats from seed 15 and writes the two
/// records to ./test_scripts/test_dbuff_rand_dpr32.bin.
void test_dbuff_rand_dpr32();

template <typename T>
__global__ void dbuff_sum_kf(T* dbuff, int N, T* partialsums);
template <typename T>
__global__ void dbuff_minmax_kf(T* dbuff, int N, T* maxs, T* mins);
template <typename T>
__global__ void dbuff_setall_kf(T* dbuff, int N, T val);

}  // namespace kelcuda
