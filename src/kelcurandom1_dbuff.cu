#include <new>

#include "kelcurandom1_dbuff.hpp"

namespace kelcuda {
namespace random {

namespace {

struct bounded {
  int low, high;
  __host__ __device__ int operator()(xs64ss_state* s) const { return randint(low, high, s); }
};

// The host side shared by the five fills; launch(nblocks, dstates) starts
// the kernel.
template <typename Launch>
int fill(bool null_buffer, int N, xs64ss_state* state, Launch launch) {
  if (N < 0 || (null_buffer && N >= 1)) return kelcu_failure;
  state = rand_state_or_global(state);
  const kelcu_geometry g = dbuff_rand_geometry(N);
  const int G = g.nblocks * g.nthreads;
  cuarray<xs64ss_state> states;
  try {
    states.resize(G);
  } catch (const std::bad_alloc&) {
    return kelcu_failure;
  }
  for (int t = 0; t < G; ++t) {
    states.data[t] = *state;
    rand_state_increment(t, &states.data[t]);
  }
  xs64ss_state* dstates = nullptr;
  if (cudaMalloc(&dstates, sizeof(xs64ss_state) * G) != cudaSuccess ||
      cudaMemcpy(dstates, states.data, sizeof(xs64ss_state) * G, cudaMemcpyHostToDevice) != cudaSuccess) {
    detail::report_pending("dbuff_randf: cuda error ");
    cudaFree(dstates);
    return kelcu_failure;
  }
  rand_state_increment(G, state);
  launch(g.nblocks, dstates);
  bool failed = detail::sync_and_report("dbuff_randf: cuda error ");
  cudaFree(dstates);
  return failed ? kelcu_failure : kelcu_success;
}

}  // namespace

__global__ void dbuff_randf_kf(float* dbuff, int N, xs64ss_state* dstates) {
  kelcuda::detail::grid_fill(dbuff, N, dstates, randf_draw());
}
__global__ void dbuff_rand_kf(double* dbuff, int N, xs64ss_state* dstates) {
  kelcuda::detail::grid_fill(dbuff, N, dstates, rand_draw());
}
__global__ void dbuff_randnf_kf(float* dbuff, int N, xs64ss_state* dstates) {
  kelcuda::detail::grid_fill(dbuff, N, dstates, randnf_draw());
}
__global__ void dbuff_randn_kf(double* dbuff, int N, xs64ss_state* dstates) {
  kelcuda::detail::grid_fill(dbuff, N, dstates, randn_draw());
}
__global__ void dbuff_randint_kf(int* dbuff, int N, int low, int high, xs64ss_state* dstates) {
  kelcuda::detail::grid_fill(dbuff, N, dstates, bounded{low, high});
}

int dbuff_randf(float* dbuff, int N, xs64ss_state* state) {
  return fill(dbuff == nullptr, N, state, [&](int nb, xs64ss_state* ds) {
    KELCU_LAUNCH(dbuff_randf_kf, nb, 128)(dbuff, N, ds);
  });
}
int dbuff_rand(double* dbuff, int N, xs64ss_state* state) {
  return fill(dbuff == nullptr, N, state, [&](int nb, xs64ss_state* ds) {
    KELCU_LAUNCH(dbuff_rand_kf, nb, 128)(dbuff, N, ds);
  });
}
int dbuff_randnf(float* dbuff, int N, xs64ss_state* state) {
  return fill(dbuff == nullptr, N, state, [&](int nb, xs64ss_state* ds) {
    KELCU_LAUNCH(dbuff_randnf_kf, nb, 128)(dbuff, N, ds);
  });
}
int dbuff_randn(double* dbuff, int N, xs64ss_state* state) {
  return fill(dbuff == nullptr, N, state, [&](int nb, xs64ss_state* ds) {
    KELCU_LAUNCH(dbuff_randn_kf, nb, 128)(dbuff, N, ds);
  });
}
int dbuff_randint(int* dbuff, int N, int low, int high, xs64ss_state* state) {
  return fill(dbuff == nullptr, N, state, [&](int nb, xs64ss_state* ds) {
    KELCU_LAUNCH(dbuff_randint_kf, nb, 128)(dbuff, N, low, high, ds);
  });
}

}  // namespace random
}  // namespace kelcuda
