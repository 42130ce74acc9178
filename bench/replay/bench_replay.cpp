// Decoding the real replay against reading it: DecodeFile should cost little beyond the read.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "../ratio_reporter.h"

#include "core/files.h"
#include "replaydecode/decode.h"

namespace {

// Times three jobs on the same replay: reading alone, reading plus decoding, and decoding bytes
// already in memory. The runs go through the RatioReporter, and main() divides two of the times it
// kept once the benchmarks have finished. All three jobs use the path below, so the test data
// folder must hold that replay.
const std::string kReplay = std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay";

void BM_ReadWhole(benchmark::State& state) {
  for (auto _ : state) {
    auto data = core::readFile(kReplay);
    if (!data) state.SkipWithError(data.error().text().c_str());
    benchmark::DoNotOptimize(data);
  }
  // A fixed byte count, not the size of what was read: it is the fileBytes that bench/route lists
  // for this replay, and it must change with the file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1992584);
}

void BM_DecodeFile(benchmark::State& state) {
  for (auto _ : state) {
    auto r = replaydecode::DecodeFile(kReplay, {});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1992584);
}

void BM_DecodeInMemory(benchmark::State& state) {
  auto data = core::readFile(kReplay);
  if (!data) {
    state.SkipWithError(data.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = replaydecode::Decode(std::string_view(*data), kReplay, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1992584);
}

BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto read = reporter.times.find("BM_ReadWhole");
  auto decode = reporter.times.find("BM_DecodeFile");
  // A benchmark filter can leave either run out, hence the lookups. Both runs use microseconds, so
  // the units cancel: 300 over 250 prints 1.20.
  if (read != reporter.times.end() && decode != reporter.times.end() && read->second > 0)
    std::printf("DecodeFile / plain read of the same file: %.2f (target <= 1.5)\n",
                decode->second / read->second);
  return 0;
}
