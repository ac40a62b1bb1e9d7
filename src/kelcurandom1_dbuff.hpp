/// @file kelcurandom1_dbuff.hpp
/// Fills of a device buffer with uniform, normal or bounded-integer draws in
/// one launch of (N + 128) / 128 blocks of 128 threads. Thread t draws from a
/// copy of the caller's state with t added to its first word and stepped
/// once; the caller's state is then advanced past all G = nblocks * 128
/// threads, so consecutive calls give fresh numbers.
///
/// Returns kelcu_success, or kelcu_failure when nothing was launched (a null
/// buffer with N >= 1 or a negative N, silently; a failed scratch allocation
/// or copy) or when the launch or the kernel failed. CUDA errors are printed
/// as "dbuff_randf: cuda error <description>"; an error left pending by
/// earlier work is printed too but does not fail the call. A null state
/// selects global_randstate on the host. The state is advanced only when
/// the kernel was launched.
#pragma once

#include "kelcuarray.hpp"
#include "kelcurandom1.hpp"

namespace kelcuda {
namespace random {

int dbuff_randf(float* dbuff, int N, xs64ss_state* state);
int dbuff_rand(double* dbuff, int N, xs64ss_state* state);
int dbuff_randnf(float* dbuff, int N, xs64ss_state* state);
int dbuff_randn(double* dbuff, int N, xs64ss_state* state);
int dbuff_randint(int* dbuff, int N, int low, int high, xs64ss_state* state);

__global__ void dbuff_randf_kf(float* dbuff, int N, xs64ss_state* dstates);
__global__ void dbuff_rand_kf(double* dbuff, int N, xs64ss_state* dstates);
__global__ void dbuff_randnf_kf(float* dbuff, int N, xs64ss_state* dstates);
__global__ void dbuff_randn_kf(double* dbuff, int N, xs64ss_state* dstates);
__global__ void dbuff_randint_kf(int* dbuff, int N, int low, int high, xs64ss_state* dstates);

/// The launch the fills use for N elements.
/// (N + 128) is formed in 64 bits: for N near INT_MAX it passes INT_MAX.
inline kelcu_geometry dbuff_rand_geometry(int N) {
  return {static_cast<int>((static_cast<long long>(N) + 128) / 128), 128};
}

}  // namespace random
}  // namespace kelcuda
