#include <atomic>

#include "kelcurandom1_hbuff.hpp"

namespace kelcuda {
namespace random {

namespace {
std::atomic<int> g_fail_worker_start{0};

template <typename T, typename F>
int fill(T* buffer, int N, xs64ss_state* state) {
  if (buffer == nullptr && N >= 1) return kelcu_failure;  // nothing written, state untouched
  F draw;
  auto& worker = rand_threadfunc1<T, F&>;
  return hbuff_rand_threadedexec(worker, draw, buffer, static_cast<long>(N), state) == 1 ? kelcu_success
                                                                                         : kelcu_failure;
}
}  // namespace

void fail_worker_start(int n) { g_fail_worker_start.store(n > 0 ? n : 0); }

namespace detail {
bool worker_start_fails() {
  int c = g_fail_worker_start.load(std::memory_order_relaxed);
  while (c > 0 && !g_fail_worker_start.compare_exchange_weak(c, c - 1)) {
  }
  return c == 1;
}
}  // namespace detail

int hbuff_randf(float* buffer, int N, xs64ss_state* state) { return fill<float, randf_draw>(buffer, N, state); }
int hbuff_rand(double* buffer, int N, xs64ss_state* state) { return fill<double, rand_draw>(buffer, N, state); }
int hbuff_randnf(float* buffer, int N, xs64ss_state* state) { return fill<float, randnf_draw>(buffer, N, state); }
int hbuff_randn(double* buffer, int N, xs64ss_state* state) { return fill<double, randn_draw>(buffer, N, state); }

int hbuff_randint(int* buffer, int N, int low, int high, xs64ss_state* state) {
  if (buffer == nullptr && N >= 1) return kelcu_failure;
  randint_draw draw;
  auto& worker = rand_threadfunc2<int, randint_draw&>;
  return hbuff_rand_threadedexec2(worker, draw, buffer, static_cast<long>(N), low, high, state) == 1 ? kelcu_success
                                                                                                     : kelcu_failure;
}

}  // namespace random
}  // namespace kelcuda
