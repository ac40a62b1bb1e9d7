// Exact sums against the plain ones over the same doubles: one worker
// against std::accumulate, Kahan and pairwise sums; all workers against a
// plain parallel sum on the same pool threads. With --accuracy, a table of
// the errors of each sum on ill-conditioned inputs instead.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "kelcu_bench.hpp"
#include "kelcu_cputhreading.hpp"
#include "kelcu_threadpool.hpp"
#include "kelcuarray_dops.hpp"
#include "kelcuexactsum.hpp"

namespace {

// Uniform doubles in [0, 1) from SplitMix64: neighbours mostly share an
// exponent, the slow case of the accumulator (one digit updated in a row).
const std::vector<double>& data_for(long long n) {
  static std::vector<std::pair<long long, std::vector<double>*>> made;
  for (auto& m : made)
    if (m.first == n) return *m.second;
  auto* v = new std::vector<double>(static_cast<std::size_t>(n));  // kept for the whole run
  unsigned long long x = 12345;
  for (auto& e : *v) {
    unsigned long long z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    e = std::ldexp(static_cast<double>((z ^ (z >> 31)) >> 11), -53);
  }
  made.emplace_back(n, v);
  return *v;
}

double kahan(const double* x, long long n) {
  double s = 0, c = 0;
  for (long long i = 0; i < n; ++i) {
    const double y = x[i] - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
  }
  return s;
}

// Blocks of 128 summed in a loop, pairs of halves above that (numpy's way).
double pairwise(const double* x, long long n) {
  if (n <= 128) {
    double s = 0;
    for (long long i = 0; i < n; ++i) s += x[i];
    return s;
  }
  const long long h = n / 2;
  return pairwise(x, h) + pairwise(x + h, n - h);
}

// Eight independent sums, as a vectorised sum would keep: the addition's
// latency does not bound the anchor, so the parallel one meets memory.
double plain_sum(const double* x, long long n) {
  double s[8] = {};
  long long i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += x[i + k];
  for (; i < n; ++i) s[0] += x[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// A plain sum on the pool: the same tasks and threads as hbuff_sum_exact.
double parallel_plain(const double* x, long long n) {
  constexpr long long kTask = 1LL << 15;
  struct job {
    const double* x;
    long long n;
    std::mutex m;
    double total = 0;
    static void body(void* ctx, std::atomic<unsigned long long>& next, unsigned long long tasks) {
      auto* j = static_cast<job*>(ctx);
      double s = 0;
      for (unsigned long long t; (t = next.fetch_add(1)) < tasks;) {
        const long long first = static_cast<long long>(t) * kTask, end = std::min(j->n, first + kTask);
        s += plain_sum(j->x + first, end - first);
      }
      std::lock_guard<std::mutex> lock(j->m);
      j->total += s;
    }
  } j{x, n, {}, 0};
  const auto tasks = static_cast<unsigned long long>((n + kTask - 1) / kTask);
  const unsigned W = kelcuda::detail::thread_pool::hardware_threads();
  if (!kelcuda::detail::thread_pool::get().try_run(static_cast<unsigned>(std::min<unsigned long long>(W, tasks)),
                                                   &job::body, &j, tasks)) {
    std::atomic<unsigned long long> next{0};
    job::body(&j, next, tasks);
  }
  return j.total;
}

template <typename F>
void run(benchmark::State& st, unsigned workers, F f) {
  const long long n = st.range(0);
  const std::vector<double>& x = data_for(n);
  kelcuda::set_pool_threads(workers);
  for (auto _ : st) {
    kelcu_bench::counted c;
    benchmark::DoNotOptimize(f(x.data(), n));
  }
  kelcuda::set_pool_threads(0);
  st.SetBytesProcessed(st.iterations() * n * static_cast<long long>(sizeof(double)));
}

void exact_1worker(benchmark::State& st) { run(st, 1, kelcuda::hbuff_sum_exact<double>); }
void std_accumulate(benchmark::State& st) {
  run(st, 1, [](const double* x, long long n) { return std::accumulate(x, x + n, 0.0); });
}
void kahan_1worker(benchmark::State& st) { run(st, 1, kahan); }
void pairwise_1worker(benchmark::State& st) { run(st, 1, pairwise); }
void exact_allworkers(benchmark::State& st) { run(st, 0, kelcuda::hbuff_sum_exact<double>); }
void plain_allworkers(benchmark::State& st) { run(st, 0, parallel_plain); }

#define KELCU_EXACT_BENCH(f) \
  BENCHMARK(f)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 26)->UseRealTime()->Unit(benchmark::kMicrosecond)
KELCU_EXACT_BENCH(exact_1worker);
KELCU_EXACT_BENCH(std_accumulate);
KELCU_EXACT_BENCH(kahan_1worker);
KELCU_EXACT_BENCH(pairwise_1worker);
KELCU_EXACT_BENCH(exact_allworkers);
KELCU_EXACT_BENCH(plain_allworkers);

// ---- accuracy on ill-conditioned inputs -------------------------------

double ulps_from(double got, double exact) {
  if (got == exact) return 0;
  if (!std::isfinite(got)) return INFINITY;
  const double u = std::nextafter(std::fabs(exact), INFINITY) - std::fabs(exact);
  return std::fabs(got - exact) / u;
}

void accuracy_table() {
  struct input {
    const char* name;
    std::vector<double> x;
  };
  std::vector<input> inputs;
  {
    // +-1e16 around small terms: every small term is below half an ulp of
    // the running sum.
    input in{"1e16, 1000 terms in [0, 1), -1e16", {1e16}};
    const std::vector<double>& u = data_for(1 << 16);
    in.x.insert(in.x.end(), u.begin(), u.begin() + 1000);
    in.x.push_back(-1e16);
    inputs.push_back(in);
  }
  {
    input in{"alternating 1 - 1/2 + 1/3 ..., 10^6 terms", {}};
    for (int k = 1; k <= 1000000; ++k) in.x.push_back((k % 2 ? 1.0 : -1.0) / k);
    inputs.push_back(in);
  }
  {
    // b_i, s_i, -b_i with b_i near 2^30 and s_i in [0, 2^-20).
    input in{"b, s, -b triples, b ~ 2^30, s < 2^-20, 3x10^5", {}};
    const std::vector<double>& u = data_for(1 << 20);
    for (int i = 0; i < 100000; ++i) {
      const double b = std::ldexp(1.0 + u[2 * i], 30);
      in.x.push_back(b);
      in.x.push_back(std::ldexp(u[2 * i + 1], -20));
      in.x.push_back(-b);
    }
    inputs.push_back(in);
  }
  std::printf("\n%-48s %14s %14s %14s %14s\n", "input (errors in ulps of the exact sum)", "exact", "dbuff_sum",
              "pairwise", "naive");
  for (auto& in : inputs) {
    const long long n = static_cast<long long>(in.x.size());
    const double exact = kelcuda::hbuff_sum_exact(in.x.data(), n);
    double* d = nullptr;
    cudaMalloc(&d, sizeof(double) * in.x.size());
    cudaMemcpy(d, in.x.data(), sizeof(double) * in.x.size(), cudaMemcpyHostToDevice);
    const double dsum = kelcuda::dbuff_sum(d, static_cast<int>(n));
    const double dex = kelcuda::dbuff_sum_exact(d, n);
    cudaFree(d);
    std::printf("%-48s %14.3g %14.3g %14.3g %14.3g\n", in.name, ulps_from(dex, exact), ulps_from(dsum, exact),
                ulps_from(pairwise(in.x.data(), n), exact),
                ulps_from(std::accumulate(in.x.begin(), in.x.end(), 0.0), exact));
    std::printf("%-48s %14a\n", "  exact sum", exact);
  }
}

}  // namespace

// --accuracy prints the table of errors alone, without the benchmarks.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--accuracy") {
      accuracy_table();
      return 0;
    }
  std::vector<kelcu_bench::pair> pairs;
  for (const char* n : {"65536", "1048576", "67108864"}) {
    const std::string s = std::string("/") + n;
    pairs.push_back({"exact_1worker" + s, "std_accumulate" + s});
    pairs.push_back({"exact_1worker" + s, "kahan_1worker" + s});
    pairs.push_back({"exact_1worker" + s, "pairwise_1worker" + s});
    pairs.push_back({"exact_allworkers" + s, "plain_allworkers" + s});
  }
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
