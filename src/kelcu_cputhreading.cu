#include <thread>

#include "kelcu_cputhreading.hpp"
#include "kelcu_cudafunctions.hpp"
#include "kelcu_threadpool.hpp"

namespace kelcuda {

void set_pool_threads(unsigned n) { detail::thread_pool::set_threads(n); }
unsigned get_pool_threads() { return detail::thread_pool::hardware_threads(); }

namespace util {

int kelcpu_cputhreading_threadplan(int N, int hc) {
  if (N <= 1024) return 1;
  int t = N >> 10;
  // hc - 1 in 64 bits: any int a caller passes, INT_MIN included.
  if (t >= static_cast<long long>(hc) - 1) t = hc < 3 ? 1 : hc - 2;
  if (t < 1) t = 1;
  if (t > kelcu_defcputhreads) t = kelcu_defcputhreads;
  return t;
}

int kelcpu_cputhreading_threadplan(int N) {
  if (N <= 1024) return 1;  // small fills never ask the system
  // Asking costs a system call; the count is read once per process.
  static const int hc = static_cast<int>(std::thread::hardware_concurrency());
  return kelcpu_cputhreading_threadplan(N, hc);
}

}  // namespace util
}  // namespace kelcuda
