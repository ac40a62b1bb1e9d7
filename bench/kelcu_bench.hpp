// Runs the registered benchmarks and then prints, for each pair of names
// (ours, anchor) given, the ratio of their real times in this same run:
// absolute times on a shared machine are noise, ratios much less so. With
// repetitions, each benchmark's fastest repetition counts. The load of the
// machine is printed before and after the runs.
//
// Under callgrind (bench/callgrind_ratios.sh) only the work of each
// benchmark's iterations is counted: the body of every timed loop sits in a
// `counted` scope, and after each benchmark the reporter dumps the count
// under its name, so instructions per iteration can be set side by side
// like times.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KELCU_BENCH_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#define KELCU_BENCH_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define KELCU_BENCH_TOGGLE()
#define KELCU_BENCH_DUMP(name)
#endif

namespace kelcu_bench {

// The first statement of a timed loop's body: counts the rest of the body.
// Outside callgrind it costs a few instructions per iteration.
struct counted {
  counted() { KELCU_BENCH_TOGGLE(); }
  ~counted() { KELCU_BENCH_TOGGLE(); }
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;
};

// /proc/loadavg: load over 1, 5 and 15 minutes, running/all threads.
inline std::string machine_load() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s.empty() ? "unknown" : s;
}

class recording_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    long iterations = 0;
    std::string name;
    double fastest = -1, median = -1;
    for (const Run& r : runs) {
      name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const double t = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Iteration) {
        iterations += static_cast<long>(r.iterations);
        if (fastest < 0 || t < fastest) fastest = t;
      } else if (r.aggregate_name == "median") {
        median = t;
      }
    }
    // The fastest repetition (interference on a shared machine only adds
    // time), or the median where only aggregates are reported.
    if (fastest >= 0 || median >= 0) times_[name] = fastest >= 0 ? fastest : median;
    if (!name.empty()) {  // "<name> iterations=<n>": the script divides by n
      std::string label = name + " iterations=" + std::to_string(iterations);
      KELCU_BENCH_DUMP(label.c_str());
      (void)label;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

struct pair {
  std::string ours, anchor;
};

// Ratios are ours / anchor: below 1 means the library is faster.
inline int run_with_ratios(int argc, char** argv, const std::vector<pair>& pairs) {
  benchmark::AddCustomContext("load at start (/proc/loadavg)", machine_load());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  recording_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-44s %-44s %10s\n", "ours", "anchor", "ours/anchor");
  for (const pair& p : pairs) {
    auto a = rep.times().find(p.ours), b = rep.times().find(p.anchor);
    if (a == rep.times().end() || b == rep.times().end()) continue;
    std::printf("%-44s %-44s %10.3f\n", p.ours.c_str(), p.anchor.c_str(), a->second / b->second);
  }
  std::printf("load at end (/proc/loadavg): %s\n", machine_load().c_str());
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelcu_bench
