// 1000 uniform doubles filled across the ranks and summed exactly: the
// same line for any number of ranks.
#include <mpi.h>

#include <cstdio>
#include <duverovo3/kelcumpi.hpp>
#include <vector>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  const long long N = 1000;
  long long first = 0, count = 0;
  kelcuda::mpi_slice(N, MPI_COMM_WORLD, &first, &count);
  std::vector<double> local(count + 1);
  kelcuda::random::philox_stream s{1, 0};
  double sum = 0;
  const bool ok =
      kelcuda::random::mpi_hbuff_philox_uniform(local.data(), N, &s, MPI_COMM_WORLD) == kelcuda::kelcu_success &&
      kelcuda::mpi_hbuff_sum_exact(local.data(), count, &sum, MPI_COMM_WORLD) == kelcuda::kelcu_success;
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) std::printf("consumer mpi: sum %a offset %llu\n", sum, s.offset);
  MPI_Finalize();
  return ok ? 0 : 1;
}
