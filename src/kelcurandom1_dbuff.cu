#include <cstddef>
#include <new>

#include "kelcuphilox.hpp"
#include "kelcurandom1_dbuff.hpp"

namespace kelcuda {
namespace random {

namespace {

struct bounded {
  int low, high;
  __host__ __device__ int operator()(xs64ss_state* s) const { return randint(low, high, s); }
};

// Entry t = the parent state with t added and stepped once. Entries are
// independent, so large arrays are derived in chunks on the host fills'
// persistent pool: the values do not depend on how the chunks are shared.
void derive_states(const xs64ss_state& parent, xs64ss_state* h, std::size_t G) {
  constexpr std::size_t chunk = std::size_t(1) << 16;
  struct ctx_t {
    xs64ss_state parent;
    xs64ss_state* h;
    std::size_t G;
  } ctx{parent, h, G};
  auto one_chunk = [](void* vctx, long long c) {
    const ctx_t& x = *static_cast<const ctx_t*>(vctx);
    const std::size_t begin = static_cast<std::size_t>(c) * chunk;
    const std::size_t end = begin + chunk < x.G ? begin + chunk : x.G;
    for (std::size_t t = begin; t < end; ++t) {
      xs64ss_state e = x.parent;
      rand_state_increment(static_cast<int>(t), &e);
      new (&x.h[t]) xs64ss_state(e);
    }
  };
  const long long nchunks = static_cast<long long>((G + chunk - 1) / chunk);
  if (nchunks <= 1)
    one_chunk(&ctx, 0);
  else
    philox_detail::host_pool_run(nchunks, one_chunk, &ctx);
}

// The host side shared by the five fills; launch(nblocks, dstates) starts
// the kernel. Guards, scratch, launch, report: the state advances only when
// the kernel is launched, and the status is the call's own.
template <typename Launch>
int fill(bool null_buffer, int N, xs64ss_state* state, Launch launch) {
  if (N < 0 || (null_buffer && N >= 1)) return kelcu_failure;
  state = rand_state_or_global(state);
  const kelcu_geometry g = dbuff_rand_geometry(N);
  // Up to 2^31 threads for N near INT_MAX: counted in 64 bits.
  const std::size_t G = static_cast<std::size_t>(g.nblocks) * g.nthreads;
  detail::call_report rc("dbuff_randf: cuda error ");
  detail::scratch<xs64ss_state> states;
  if (states.allocate(G, rc)) {
    derive_states(*state, states.host(), G);
    if (states.to_device(G, rc)) {
      // rand_state_increment(G, state), with G's low 32 bits added as the
      // step does (G reaches 2^31, past an int).
      state->s[0] += static_cast<unsigned int>(G);
      rand_next(state);
      launch(g.nblocks, states.device());
      rc.sync();
    }
  }
  return rc.report() ? kelcu_success : kelcu_failure;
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
