/// @file kelcu_cputhreading.hpp
/// How many host worker threads a buffer of N elements gets, and the size
/// of the library's thread pool.
#pragma once

namespace kelcuda {

/// The library's pool of host threads (the Philox host fills and, on the
/// host backend, the emulated device) runs on as many threads as the
/// process may use CPUs: its affinity mask (taskset), bounded by a cgroup
/// CPU quota. The environment variable `KELCUDA_THREADS=n` (1 to 1024,
/// read once) or set_pool_threads(n) choose another size; n = 0 restores
/// the default. The emulated device takes its size at its first launch.
/// Results do not depend on the size.
void set_pool_threads(unsigned n);
/// The size in use now.
unsigned get_pool_threads();

namespace util {

/// 1 up to N = 1024; then one worker per 1024 elements, leaving two hardware
/// threads free, at least 1 and at most 8. hardware_concurrency is what
/// std::thread reports (0 when unknown); the one-argument form asks it.
int kelcpu_cputhreading_threadplan(int N, int hardware_concurrency);
int kelcpu_cputhreading_threadplan(int N);

}  // namespace util
}  // namespace kelcuda
