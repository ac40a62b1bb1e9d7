// Host random fills against what a user would pick instead: a plain loop of
// the same generator and scaling written here, on one thread and split over
// the same W threads the fill's plan uses, std::mt19937 with the standard
// distributions, the CUDA toolkit's cuRAND host generators (where found),
// and memset of the same buffer, on one thread and on W, as the
// memory-write limit. All in one run, with ratios at the end.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcu_cputhreading.hpp"
#include "kelcurandom1_hbuff.hpp"
#ifdef KELCU_HAVE_CURAND
#include "curand_anchor.hpp"
#endif

namespace r = kelcuda::random;

namespace {

const long kSizes[] = {1024, 65536, 1L << 24};

// Buffers are made and touched once per size, so no run pays page faults.
template <typename T>
std::vector<T>& buffer(long n) {
  static std::vector<std::vector<T>> made;
  for (auto& b : made)
    if (static_cast<long>(b.size()) == n) return b;
  made.emplace_back(n, T(1));
  return made.back();
}

// The same generator and scaling, written out without the library.
struct plain_xs64ss {
  unsigned s0, s1;
  unsigned next() {
    unsigned r = s0 * 0x9E3779BBu;
    r = ((r << 5) | (r >> 27)) * 5u;
    unsigned t = s1 ^ s0;
    s0 = ((s0 << 26) | (s0 >> 6)) ^ t ^ (t << 9);
    s1 = (t << 13) | (t >> 19);
    return r;
  }
};

template <typename T, typename Fill>
void run(benchmark::State& st, Fill fill) {
  const long n = st.range(0);
  std::vector<T>& b = buffer<T>(n);
  for (auto _ : st) {
    kelcu_bench::counted c;
    fill(b.data(), n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n * static_cast<long>(sizeof(T)));
}

// body(k, begin, end) on W threads started and joined per call, W and the
// slices as the fills' plan makes them; on the calling thread when W is 1.
template <typename Body>
void on_plan_workers(long n, Body body) {
  const int w = kelcuda::util::kelcpu_cputhreading_threadplan(static_cast<int>(n));
  if (w <= 1) return body(0, 0L, n);
  const long chunk = n / w;
  std::vector<std::thread> t;
  for (int k = 0; k < w; ++k) t.emplace_back(body, k, k * chunk, k == w - 1 ? n : (k + 1) * chunk);
  for (std::thread& x : t) x.join();
}

r::xs64ss_state g_state(12345u);
volatile int g_low = 0, g_high = 1000;  // bounds known at run time only, as the fills see them

void sizes(benchmark::internal::Benchmark* b) {
  for (long n : kSizes) b->Arg(n);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

// ---- the library
static void hbuff_randf(benchmark::State& st) {
  run<float>(st, [](float* p, long n) { r::hbuff_randf(p, static_cast<int>(n), &g_state); });
}
static void hbuff_rand(benchmark::State& st) {
  run<double>(st, [](double* p, long n) { r::hbuff_rand(p, static_cast<int>(n), &g_state); });
}
static void hbuff_randnf(benchmark::State& st) {
  run<float>(st, [](float* p, long n) { r::hbuff_randnf(p, static_cast<int>(n), &g_state); });
}
static void hbuff_randn(benchmark::State& st) {
  run<double>(st, [](double* p, long n) { r::hbuff_randn(p, static_cast<int>(n), &g_state); });
}
static void hbuff_randint(benchmark::State& st) {
  run<int>(st, [](int* p, long n) { r::hbuff_randint(p, static_cast<int>(n), g_low, g_high, &g_state); });
}
// One worker whatever the size: the worker body on the calling thread.
static void hbuff_randf_1worker(benchmark::State& st) {
  run<float>(st, [](float* p, long n) { r::rand_threadfunc1(0, 1, r::randf_draw(), p, n, &g_state); });
}
static void hbuff_randnf_1worker(benchmark::State& st) {
  run<float>(st, [](float* p, long n) { r::rand_threadfunc1(0, 1, r::randnf_draw(), p, n, &g_state); });
}
static void hbuff_randint_1worker(benchmark::State& st) {
  run<int>(st, [](int* p, long n) { r::rand_threadfunc2(0, 1, r::randint_draw(), p, n, g_low, g_high, &g_state); });
}

// ---- plain loops
static plain_xs64ss g_plain{0xD9C0799Cu, 0xAF362E10u};
static void plain_randf(benchmark::State& st) {
  run<float>(st, [](float* p, long n) {
    plain_xs64ss s = g_plain;
    for (long j = 0; j < n; ++j) p[j] = static_cast<float>(s.next()) * 0x1p-32f;
    g_plain = s;
  });
}
static void plain_rand(benchmark::State& st) {
  run<double>(st, [](double* p, long n) {
    plain_xs64ss s = g_plain;
    for (long j = 0; j < n; ++j) p[j] = static_cast<double>(s.next()) * 0x1p-32;
    g_plain = s;
  });
}
static void plain_randnf(benchmark::State& st) {
  run<float>(st, [](float* p, long n) {
    plain_xs64ss s = g_plain;
    for (long j = 0; j < n; ++j) {
      float u1 = static_cast<float>(s.next()) * 0x1p-32f, u2 = static_cast<float>(s.next()) * 0x1p-32f;
      p[j] = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
    }
    g_plain = s;
  });
}
static void plain_randn(benchmark::State& st) {
  run<double>(st, [](double* p, long n) {
    plain_xs64ss s = g_plain;
    for (long j = 0; j < n; ++j) {
      double u1 = static_cast<double>(s.next()) * 0x1p-32, u2 = static_cast<double>(s.next()) * 0x1p-32;
      p[j] = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179587 * u2);
    }
    g_plain = s;
  });
}
static void plain_randint(benchmark::State& st) {
  run<int>(st, [](int* p, long n) {
    plain_xs64ss s = g_plain;
    const int low = g_low, span = g_high - g_low;
    for (long j = 0; j < n; ++j) p[j] = low + static_cast<int>((s.next() >> 1) & 0xFFFFu) % span;
    g_plain = s;
  });
}

// ---- the plain loops split over the plan's W workers, each with its own state
static void plain_randf_workers(benchmark::State& st) {
  run<float>(st, [](float* p, long n) {
    on_plan_workers(n, [p](int k, long b, long e) {
      plain_xs64ss s{g_plain.s0 + 0x9E3779B9u * static_cast<unsigned>(k), g_plain.s1};
      for (long j = b; j < e; ++j) p[j] = static_cast<float>(s.next()) * 0x1p-32f;
    });
  });
}
static void plain_randnf_workers(benchmark::State& st) {
  run<float>(st, [](float* p, long n) {
    on_plan_workers(n, [p](int k, long b, long e) {
      plain_xs64ss s{g_plain.s0 + 0x9E3779B9u * static_cast<unsigned>(k), g_plain.s1};
      for (long j = b; j < e; ++j) {
        float u1 = static_cast<float>(s.next()) * 0x1p-32f, u2 = static_cast<float>(s.next()) * 0x1p-32f;
        p[j] = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
      }
    });
  });
}
static void plain_randint_workers(benchmark::State& st) {
  run<int>(st, [](int* p, long n) {
    const int low = g_low, span = g_high - g_low;
    on_plan_workers(n, [=](int k, long b, long e) {
      plain_xs64ss s{g_plain.s0 + 0x9E3779B9u * static_cast<unsigned>(k), g_plain.s1};
      for (long j = b; j < e; ++j) p[j] = low + static_cast<int>((s.next() >> 1) & 0xFFFFu) % span;
    });
  });
}

// ---- std::mt19937 with the standard distributions
static std::mt19937 g_mt(5489u);
static void mt19937_randf(benchmark::State& st) {
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  run<float>(st, [&](float* p, long n) {
    for (long j = 0; j < n; ++j) p[j] = d(g_mt);
  });
}
static void mt19937_rand(benchmark::State& st) {
  std::uniform_real_distribution<double> d(0.0, 1.0);
  run<double>(st, [&](double* p, long n) {
    for (long j = 0; j < n; ++j) p[j] = d(g_mt);
  });
}
static void mt19937_randnf(benchmark::State& st) {
  std::normal_distribution<float> d;
  run<float>(st, [&](float* p, long n) {
    for (long j = 0; j < n; ++j) p[j] = d(g_mt);
  });
}
static void mt19937_randn(benchmark::State& st) {
  std::normal_distribution<double> d;
  run<double>(st, [&](double* p, long n) {
    for (long j = 0; j < n; ++j) p[j] = d(g_mt);
  });
}
static void mt19937_randint(benchmark::State& st) {
  std::uniform_int_distribution<int> d(0, 999);
  run<int>(st, [&](int* p, long n) {
    for (long j = 0; j < n; ++j) p[j] = d(g_mt);
  });
}

// ---- memset: the memory-write limit for each element size
template <typename T>
static void memset_of(benchmark::State& st) {
  run<T>(st, [](T* p, long n) { std::memset(p, 0, sizeof(T) * n); });
}
static void memset_f32(benchmark::State& st) { memset_of<float>(st); }
static void memset_f64(benchmark::State& st) { memset_of<double>(st); }
// The limit for W threads writing their slices.
template <typename T>
static void memset_workers_of(benchmark::State& st) {
  run<T>(st, [](T* p, long n) {
    on_plan_workers(n, [p](int, long b, long e) { std::memset(p + b, 0, sizeof(T) * (e - b)); });
  });
}
static void memset_f32_workers(benchmark::State& st) { memset_workers_of<float>(st); }
static void memset_f64_workers(benchmark::State& st) { memset_workers_of<double>(st); }

#ifdef KELCU_HAVE_CURAND
#define KELCU_CURAND(NAME)                                                                         \
  static void curand_##NAME##_uniform(benchmark::State& st) {                                      \
    curand_anchor::set_up(curand_anchor::NAME);                                                    \
    run<float>(st, [](float* p, long n) { curand_anchor::uniform(curand_anchor::NAME, p, n); });   \
  }                                                                                                \
  static void curand_##NAME##_normal(benchmark::State& st) {                                       \
    curand_anchor::set_up(curand_anchor::NAME);                                                    \
    run<float>(st, [](float* p, long n) { curand_anchor::normal(curand_anchor::NAME, p, n); });    \
  }                                                                                                \
  static void curand_##NAME##_uniform_double(benchmark::State& st) {                               \
    curand_anchor::set_up(curand_anchor::NAME);                                                    \
    run<double>(st, [](double* p, long n) { curand_anchor::uniform(curand_anchor::NAME, p, n); }); \
  }                                                                                                \
  static void curand_##NAME##_normal_double(benchmark::State& st) {                                \
    curand_anchor::set_up(curand_anchor::NAME);                                                    \
    run<double>(st, [](double* p, long n) { curand_anchor::normal(curand_anchor::NAME, p, n); });  \
  }                                                                                                \
  BENCHMARK(curand_##NAME##_uniform)->Apply(sizes);                                                \
  BENCHMARK(curand_##NAME##_normal)->Apply(sizes);                                                 \
  BENCHMARK(curand_##NAME##_uniform_double)->Apply(sizes);                                         \
  BENCHMARK(curand_##NAME##_normal_double)->Apply(sizes);
#endif

BENCHMARK(hbuff_randf)->Apply(sizes);
BENCHMARK(hbuff_rand)->Apply(sizes);
BENCHMARK(hbuff_randnf)->Apply(sizes);
BENCHMARK(hbuff_randn)->Apply(sizes);
BENCHMARK(hbuff_randint)->Apply(sizes);
BENCHMARK(hbuff_randf_1worker)->Apply(sizes);
BENCHMARK(hbuff_randnf_1worker)->Apply(sizes);
BENCHMARK(hbuff_randint_1worker)->Apply(sizes);
BENCHMARK(plain_randf)->Apply(sizes);
BENCHMARK(plain_rand)->Apply(sizes);
BENCHMARK(plain_randnf)->Apply(sizes);
BENCHMARK(plain_randn)->Apply(sizes);
BENCHMARK(plain_randint)->Apply(sizes);
BENCHMARK(plain_randf_workers)->Apply(sizes);
BENCHMARK(plain_randnf_workers)->Apply(sizes);
BENCHMARK(plain_randint_workers)->Apply(sizes);
BENCHMARK(mt19937_randf)->Apply(sizes);
BENCHMARK(mt19937_rand)->Apply(sizes);
BENCHMARK(mt19937_randnf)->Apply(sizes);
BENCHMARK(mt19937_randn)->Apply(sizes);
BENCHMARK(mt19937_randint)->Apply(sizes);
BENCHMARK(memset_f32)->Apply(sizes);
BENCHMARK(memset_f64)->Apply(sizes);
BENCHMARK(memset_f32_workers)->Apply(sizes);
BENCHMARK(memset_f64_workers)->Apply(sizes);
#ifdef KELCU_HAVE_CURAND
KELCU_CURAND(philox)
KELCU_CURAND(xorwow)
KELCU_CURAND(mt19937)
#endif

int main(int argc, char** argv) {
  std::vector<kelcu_bench::pair> pairs;
  const char* fills[] = {"randf", "rand", "randnf", "randn", "randint"};
  const char* precision[] = {"f32", "f64", "f32", "f64", "f32"};
  for (long n : kSizes) {
    std::string a = "/" + std::to_string(n);
    for (int f = 0; f < 5; ++f) {
      std::string ours = std::string("hbuff_") + fills[f] + a;
      pairs.push_back({ours, std::string("plain_") + fills[f] + a});
      pairs.push_back({ours, std::string("mt19937_") + fills[f] + a});
      pairs.push_back({ours, std::string("memset_") + precision[f] + a});
      // The same number of threads as the fill: its plan's W.
      pairs.push_back({ours, std::string("memset_") + precision[f] + "_workers" + a});
      if (f % 2 == 0) pairs.push_back({ours, std::string("plain_") + fills[f] + "_workers" + a});
#ifdef KELCU_HAVE_CURAND
      if (f < 4) {
        const char* kind =
            (f % 2 == 0) ? (f < 2 ? "_uniform" : "_normal") : (f < 2 ? "_uniform_double" : "_normal_double");
        for (const char* g : {"philox", "xorwow", "mt19937"})
          pairs.push_back({ours, std::string("curand_") + g + kind + a});
      }
#endif
    }
    for (const char* f : {"randf", "randnf", "randint"}) {
      pairs.push_back({std::string("hbuff_") + f + "_1worker" + a, std::string("plain_") + f + a});
      // Scaling: one worker's time over the plan's workers' time.
      pairs.push_back({std::string("hbuff_") + f + "_1worker" + a, std::string("hbuff_") + f + a});
#ifdef KELCU_HAVE_CURAND
      if (f[4] != 'i') {
        const char* kind = f[4] == 'f' ? "_uniform" : "_normal";
        for (const char* g : {"philox", "xorwow", "mt19937"})
          pairs.push_back({std::string("hbuff_") + f + "_1worker" + a, std::string("curand_") + g + kind + a});
      }
#endif
    }
  }
  std::printf("hardware concurrency %u, plan: %d workers for 65536 elements, %d for 2^24\n",
              std::thread::hardware_concurrency(), kelcuda::util::kelcpu_cputhreading_threadplan(65536),
              kelcuda::util::kelcpu_cputhreading_threadplan(1 << 24));
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
