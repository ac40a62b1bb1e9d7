/// @file kelcurandom1_hbuff.hpp
/// Fills of a host buffer with uniform, normal or bounded-integer draws, on
/// up to 8 worker threads for buffers above 1024 elements (the CPU thread
/// plan). With one worker the buffer is filled in order from the caller's
/// state, which ends where N draws leave it. With W workers, worker k fills
/// a contiguous slice from a copy of the state incremented by k and stepped
/// once, and the caller's state is incremented by W and stepped once. A null
/// state selects global_randstate. N <= 0 writes nothing and succeeds; a
/// null buffer with N >= 1 fails with nothing written and the state as it was.
/// kelcu_failure when a worker could not be started (its slice is left
/// unfilled; the others are joined).
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelcu_cputhreading.hpp"
#include "kelcurandom1.hpp"

namespace kelcuda {
namespace random {

int hbuff_randf(float* buffer, int N, xs64ss_state* state);
int hbuff_rand(double* buffer, int N, xs64ss_state* state);
int hbuff_randnf(float* buffer, int N, xs64ss_state* state);
int hbuff_randn(double* buffer, int N, xs64ss_state* state);
int hbuff_randint(int* buffer, int N, int low, int high, xs64ss_state* state);

namespace detail {
/// Worker k of W: elements [k chunk, (k + 1) chunk), the last worker up to N.
inline void worker_slice(int k, int W, long N, long* start, long* end) {
  long chunk = N / W;
  if (chunk < 1) chunk = 1;
  *start = k * chunk;
  *end = (k == W - 1) ? N : (*start + chunk < N ? *start + chunk : N);
  if (*start > N) *start = N;
}
}  // namespace detail

/// Worker bodies. The state is drawn in a local copy and written back, so
/// the loop keeps it in registers whatever the buffer's type.
template <typename T, typename F>
void rand_threadfunc1(int k, int W, F&& draw, T* buffer, long N, xs64ss_state* state) {
  long start, end;
  detail::worker_slice(k, W, N, &start, &end);
  xs64ss_state s = *state;
  for (long j = start; j < end; ++j) buffer[j] = draw(&s);
  *state = s;
}

template <typename T, typename F>
void rand_threadfunc2(int k, int W, F&& draw, T* buffer, long N, int low, int high, xs64ss_state* state) {
  long start, end;
  detail::worker_slice(k, W, N, &start, &end);
  xs64ss_state s = *state;
  for (long j = start; j < end; ++j) buffer[j] = draw(low, high, &s);
  *state = s;
}

/// Test control: the n-th next worker start fails as a failed thread start
/// would (1 = the next); 0 disarms.
void fail_worker_start(int n);

namespace detail {
bool worker_start_fails();

/// The executor shared by both forms: run(k, W, state) fills worker k's slice.
template <typename Run>
int threaded_exec(long N, xs64ss_state* state, Run run) {
  if (N <= 0) return 1;
  state = rand_state_or_global(state);
  const int W = util::kelcpu_cputhreading_threadplan(N > 0x7fffffffL ? 0x7fffffff : static_cast<int>(N));
  if (W <= 1) {
    run(0, 1, state);
    return 1;
  }
  std::vector<std::thread*> threads(W, nullptr);
  std::vector<xs64ss_state> states(W);
  for (int k = 0; k < W; ++k) {
    states[k] = *state;
    rand_state_increment(k, &states[k]);
  }
  rand_state_increment(W, state);
  for (int k = 0; k < W; ++k) {
    try {
      if (worker_start_fails())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      threads[k] = new (std::nothrow) std::thread([&run, k, W, &states] { run(k, W, &states[k]); });
    } catch (...) {  // the thread could not start: its slice stays unfilled
      threads[k] = nullptr;
    }
  }
  int result = 1;
  for (std::thread* t : threads)
    if (t == nullptr) result = -1;
  for (std::thread*& t : threads) {
    if (t == nullptr) continue;
    t->join();
    delete t;
    t = nullptr;
  }
  return result;
}
}  // namespace detail

/// Executors: 1, or -1 when a worker could not be started.
template <typename WorkerFunc, typename F, typename T>
int hbuff_rand_threadedexec(WorkerFunc& workerfunc, F& draw, T* buffer, long N, xs64ss_state* state) {
  return detail::threaded_exec(N, state, [&](int k, int W, xs64ss_state* s) { workerfunc(k, W, draw, buffer, N, s); });
}

template <typename WorkerFunc, typename F>
int hbuff_rand_threadedexec2(WorkerFunc& workerfunc, F& draw, int* buffer, long N, int low, int high,
                             xs64ss_state* state) {
  return detail::threaded_exec(N, state,
                               [&](int k, int W, xs64ss_state* s) { workerfunc(k, W, draw, buffer, N, low, high, s); });
}

}  // namespace random
}  // namespace kelcuda
