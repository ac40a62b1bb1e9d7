#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "detail/kelcu_simd.hpp"
#include "kelcu_cpu.hpp"

namespace kelcuda {

namespace {

int detect() {
#ifdef KELCU_SIMD_X86
  // libgcc's answers include the operating system's: AVX and AVX-512 count
  // only where it saves their registers.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx")) return static_cast<int>(host_simd::sse2);
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return static_cast<int>(host_simd::avx);
  if (!__builtin_cpu_supports("avx512f")) return static_cast<int>(host_simd::avx2);
  return static_cast<int>(host_simd::avx512f);
#else
  return static_cast<int>(host_simd::scalar);
#endif
}

constexpr const char* kNames[] = {"scalar", "sse2", "avx", "avx2", "avx512f"};
constexpr int kBest = static_cast<int>(host_simd::best);

int clamp_level(host_simd l) {
  const int v = static_cast<int>(l);
  return v < 0 ? 0 : (v > kBest ? kBest : v);
}

// The caps and what they leave for each path. Readers take one relaxed
// load of `effective`; the setters recompute it under the lock.
struct simd_state {
  const int supported = detect();
  std::mutex lock;
  int cap = kBest;
  int path_cap[detail::kSimdPaths];
  std::atomic<int> effective[detail::kSimdPaths];

  simd_state() {
    if (const char* s = std::getenv("KELCUDA_HOST_SIMD")) {
      for (int l = 0; l < static_cast<int>(sizeof kNames / sizeof kNames[0]); ++l)
        if (std::strcmp(s, kNames[l]) == 0) cap = l;
    }
    for (int p = 0; p < detail::kSimdPaths; ++p) {
      path_cap[p] = kBest;
      effective[p].store(level_of(p), std::memory_order_relaxed);
    }
  }
  int level_of(int p) const {
    int l = supported < cap ? supported : cap;
    return l < path_cap[p] ? l : path_cap[p];
  }
  void update() {
    for (int p = 0; p < detail::kSimdPaths; ++p) effective[p].store(level_of(p), std::memory_order_relaxed);
  }
};

simd_state& state() {
  static simd_state s;
  return s;
}
// Detected before main, so that no path's first call pays for it.
struct detect_at_start {
  detect_at_start() { state(); }
} g_detect_at_start;

}  // namespace

host_simd host_simd_supported() { return static_cast<host_simd>(state().supported); }

host_simd set_host_simd(host_simd cap) {
  simd_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.cap = clamp_level(cap);
  s.update();
  return static_cast<host_simd>(s.supported < s.cap ? s.supported : s.cap);
}

host_simd get_host_simd() {
  simd_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return static_cast<host_simd>(s.supported < s.cap ? s.supported : s.cap);
}

const char* host_simd_name(host_simd level) {
  const int v = static_cast<int>(level);
  if (v >= 0 && v < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[v];
  return v == kBest ? "best" : "unknown";
}

namespace detail {

host_simd simd_level(simd_path p) {
  return static_cast<host_simd>(state().effective[static_cast<int>(p)].load(std::memory_order_relaxed));
}

host_simd set_simd_path_cap(simd_path p, host_simd cap) {
  simd_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.path_cap[static_cast<int>(p)] = clamp_level(cap);
  s.update();
  return static_cast<host_simd>(s.effective[static_cast<int>(p)].load(std::memory_order_relaxed));
}

}  // namespace detail

}  // namespace kelcuda
