// Runs the registered benchmarks and then prints, for each pair of names
// (ours, anchor) given, the ratio of their real times in this same run:
// absolute times on a shared machine are noise, ratios much less so.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelcu_bench {

class recording_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
            r.GetAdjustedRealTime();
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
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelcu_bench
