// Decoding the real replay against reading it: DecodeFile should cost little beyond the read.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "core/files.h"
#include "replaydecode/decode.h"

namespace {

const std::string kReplay = std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay";

void BM_ReadWhole(benchmark::State& state) {
  for (auto _ : state) {
    auto data = core::readFile(kReplay);
    if (!data) state.SkipWithError(data.error().text().c_str());
    benchmark::DoNotOptimize(data);
  }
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

// Both in one run, alternating, so that the ratio compares like with like.
void BM_DecodeFileOverRead(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration read{}, decode{};
  for (auto _ : state) {
    auto t0 = clock::now();
    auto data = core::readFile(kReplay);
    auto t1 = clock::now();
    auto r = replaydecode::DecodeFile(kReplay, {});
    auto t2 = clock::now();
    if (!data || !r) state.SkipWithError("read or decode failed");
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(r);
    read += t1 - t0;
    decode += t2 - t1;
  }
  state.counters["read_us"] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(read).count() /
                         static_cast<double>(state.iterations()));
  state.counters["decode_file_us"] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(decode).count() /
                         static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(std::chrono::duration<double>(decode).count() /
                                               std::chrono::duration<double>(read).count());
}

BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeFileOverRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
