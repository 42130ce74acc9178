// Benchmark support: prints the runs as usual and keeps each run's time, so a benchmark's main()
// can print ratios between runs measured in the same process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
        medianNs[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
  }
  std::map<std::string, double> times;
  // For benchmarks run with repetitions (other work on the machine disturbs single runs): the
  // median time per iteration in nanoseconds, by function name.
  std::map<std::string, double> medianNs;
};

}  // namespace bench
