/// @file kelcumpi.hpp
/// Sums and Philox fills across MPI ranks, with the same bits for any number
/// of ranks as one process gives. Built only where MPI is found (target
/// duverovo3::kelcuda_host_mpi, package component mpi); not included by
/// duverovo3.hpp.
///
/// Exact sums: every rank adds its values into an exact_accumulator, one
/// allreduce merges them (the accumulator travels as bytes, the merge is a
/// commutative user operation), and every rank rounds the same exact value.
///
/// Distributed fills: N elements of one global fill are split into
/// contiguous slices, rank r holding elements [first, first + count) of
/// mpi_slice. The slice is what a one-process fill of N from the same
/// stream would hold there (normal fills included: a slice that starts
/// inside a Box-Muller pair still gets that pair's second value), and every
/// rank advances the stream's offset as the one-process fill does. The
/// fills only ask the communicator for size and rank; the arguments (N,
/// stream, kind parameters) must agree on all ranks.
///
/// Status: kelcu_success, or kelcu_failure. Bad arguments (a null pointer
/// where values are needed, N < 0) fail quietly, as the fills do; a null
/// communicator, MPI not initialised or a failed MPI call print
/// "kelcu::mpi error: <description>", CUDA errors the fills' own line.
/// MPI errors never abort inside the library: the communicator returns
/// errors for the duration of the call, and its own error handler is
/// restored before returning (so calls on one communicator from several
/// threads at once must not overlap, as for any collective).
#pragma once

#include <mpi.h>

#include "kelcuexactsum.hpp"
#include "kelcuphilox.hpp"

namespace kelcuda {

/// The block split of [0, N) over nranks: rank r gets N / nranks elements,
/// plus one for r < N % nranks, in rank order. Pure; count 0 where ranks
/// outnumber elements.
void mpi_slice_of(long long N, int nranks, int rank, long long* first, long long* count);
/// This rank's slice of [0, N) over comm.
int mpi_slice(long long N, MPI_Comm comm, long long* first, long long* count);

/// Merges the accumulators of all ranks of comm; every rank gets the merged
/// one. Collective, and every rank takes part even when its own arguments
/// or values failed: then every rank returns kelcu_failure (the others
/// with a line) instead of waiting for it. On failure *acc is unchanged.
int mpi_allreduce_exact(exact_accumulator<float>* acc, MPI_Comm comm);
int mpi_allreduce_exact(exact_accumulator<double>* acc, MPI_Comm comm);

/// The correctly rounded sum of every rank's n host values, on every rank.
/// Collective as above; n may differ between ranks (0 allowed). On failure
/// *sum is unchanged.
int mpi_hbuff_sum_exact(const float* local, long long n, float* sum, MPI_Comm comm);
int mpi_hbuff_sum_exact(const double* local, long long n, double* sum, MPI_Comm comm);
/// The same for device buffers (dbuff_accumulate_exact on each rank).
int mpi_dbuff_sum_exact(const float* dlocal, long long n, float* sum, MPI_Comm comm);
int mpi_dbuff_sum_exact(const double* dlocal, long long n, double* sum, MPI_Comm comm);

namespace random {

/// Slice fills, no MPI: elements [first, first + count) of the fill of any
/// length that starts at stream's offset, into buffer[0 .. count). The
/// stream is not advanced. first >= 0, count >= 0.
int hbuff_philox_slice_u32(unsigned int* buffer, long long first, long long count, const philox_stream& stream);
int hbuff_philox_slice_uniformf(float* buffer, long long first, long long count, const philox_stream& stream);
int hbuff_philox_slice_uniform(double* buffer, long long first, long long count, const philox_stream& stream);
int hbuff_philox_slice_normalf(float* buffer, long long first, long long count, float mean, float stddev,
                               const philox_stream& stream);
int hbuff_philox_slice_normal(double* buffer, long long first, long long count, double mean, double stddev,
                              const philox_stream& stream);
int hbuff_philox_slice_int(int* buffer, long long first, long long count, int low, int high,
                           const philox_stream& stream);

int dbuff_philox_slice_u32(unsigned int* dbuff, long long first, long long count, const philox_stream& stream);
int dbuff_philox_slice_uniformf(float* dbuff, long long first, long long count, const philox_stream& stream);
int dbuff_philox_slice_uniform(double* dbuff, long long first, long long count, const philox_stream& stream);
int dbuff_philox_slice_normalf(float* dbuff, long long first, long long count, float mean, float stddev,
                               const philox_stream& stream);
int dbuff_philox_slice_normal(double* dbuff, long long first, long long count, double mean, double stddev,
                              const philox_stream& stream);
int dbuff_philox_slice_int(int* dbuff, long long first, long long count, int low, int high,
                           const philox_stream& stream);

/// Distributed fills: this rank's slice (mpi_slice(N, comm)) of the fill of
/// N elements, into local[0 .. count); stream->offset advances by the whole
/// fill on every rank. On failure the offset is unchanged.
int mpi_hbuff_philox_u32(unsigned int* local, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_hbuff_philox_uniformf(float* local, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_hbuff_philox_uniform(double* local, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_hbuff_philox_normalf(float* local, long long N, float mean, float stddev, philox_stream* stream, MPI_Comm comm);
int mpi_hbuff_philox_normal(double* local, long long N, double mean, double stddev, philox_stream* stream,
                            MPI_Comm comm);
int mpi_hbuff_philox_int(int* local, long long N, int low, int high, philox_stream* stream, MPI_Comm comm);

int mpi_dbuff_philox_u32(unsigned int* dlocal, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_dbuff_philox_uniformf(float* dlocal, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_dbuff_philox_uniform(double* dlocal, long long N, philox_stream* stream, MPI_Comm comm);
int mpi_dbuff_philox_normalf(float* dlocal, long long N, float mean, float stddev, philox_stream* stream,
                             MPI_Comm comm);
int mpi_dbuff_philox_normal(double* dlocal, long long N, double mean, double stddev, philox_stream* stream,
                            MPI_Comm comm);
int mpi_dbuff_philox_int(int* dlocal, long long N, int low, int high, philox_stream* stream, MPI_Comm comm);

}  // namespace random
}  // namespace kelcuda
