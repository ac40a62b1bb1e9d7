/// @file kelcu_cputhreading.hpp
/// How many host worker threads a buffer of N elements gets.
#pragma once

namespace kelcuda {
namespace util {

/// 1 up to N = 1024; then one worker per 1024 elements, leaving two hardware
/// threads free, at least 1 and at most 8. hardware_concurrency is what
/// std::thread reports (0 when unknown); the one-argument form asks it.
int kelcpu_cputhreading_threadplan(int N, int hardware_concurrency);
int kelcpu_cputhreading_threadplan(int N);

}  // namespace util
}  // namespace kelcuda
