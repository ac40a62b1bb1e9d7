#include "kelcu_cudafunctions.hpp"

namespace kelcuda {

namespace {
thread_local cudaError_t t_reported = cudaSuccess;
thread_local bool t_last_failed = false;
}  // namespace

cudaError_t kelcu_reported_error() {
  cudaError_t e = t_reported;
  t_reported = cudaSuccess;
  return e;
}

namespace detail {
void note_reported(cudaError_t err) { t_reported = err; }
void note_outcome(bool ok) { t_last_failed = !ok; }
bool last_call_failed() { return t_last_failed; }
}  // namespace detail

int cuda_errortrap(const char* msg) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return 0;
  std::printf("%s :%s\n", msg, cudaGetErrorString(err));
  return 1;
}

}  // namespace kelcuda
