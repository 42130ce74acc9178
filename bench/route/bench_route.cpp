// DecodeFile of the real replays with route decoding (the lookup stand-in answers each chunk's
// decompression from the shared decompressed chunks) against DecodeFile without a decompressor.
// Besides the times, every run reports the peak heap above its start (peak_heap_MiB) next to the
// largest single decompressed chunk and the whole decompressed stream: route decoding holds one
// chunk at a time, so its peak stays far below the whole stream.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "../ratio_reporter.h"

#include "core/files.h"
#include "replaydecode/decode.h"

namespace {

// Counts heap bytes by replacing the global operator new and delete, then decodes each replay
// under several option sets and reports how far the count rose. main() registers one benchmark per
// replay and option set, run() measures it, and main() finally divides the kept times by the time
// without a decompressor. The two counters are shared by the whole process; being
// constant-initialised, they are ready for allocations made by other static initialisers.
std::atomic<int64_t> liveBytes{0}, peakBytes{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  // The usable size of a block may exceed the request; untrack() subtracts the same figure, so the
  // count balances.
  int64_t now = liveBytes += int64_t(malloc_usable_size(p));
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so a higher value from another thread ends the loop: with now
  // 120 and peak 100, if another thread stores 130 first, peak becomes 130 and stays.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void untrack(void* p) {
  if (p == nullptr) return;
  // The size must be read before the block is freed.
  liveBytes -= int64_t(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which track() would turn into bad_alloc, so a request for zero asks
  // for one byte.
  return track(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](size_t n) {
  return track(std::malloc(n == 0 ? 1 : n));
}
void operator delete(void* p) noexcept {
  untrack(p);
}
void operator delete[](void* p) noexcept {
  untrack(p);
}
void operator delete(void* p, size_t) noexcept {
  untrack(p);
}
void operator delete[](void* p, size_t) noexcept {
  untrack(p);
}

namespace {

const std::string kTestdata = QORV_TESTDATA_DIR;

struct Replay {
  std::string name;
  int64_t fileBytes, streamBytes, largestChunk;
  std::string owner;  // for the pawn fallback
};
const Replay kReplays[] = {
    {"Chapter4_Season5", 1992584, 3316341, 957924, "795f8ecd0b7b466e818cbe1c2b3e66cc"},
    {"fv6-v22.00-client", 3197858, 7282966, 1635214, "9d58d46c633f475e8f329d203b7a4198"},
    {"fv6-v19.00-client", 3372783, 9399461, 881450, "b391abe6280e42c6b035d10d4676076e"},
};

void run(benchmark::State& state, const Replay& r, const replaydecode::Options& opts) {
  const std::string path = kTestdata + "/replays/" + r.name + ".replay";
  // Replaces the value left by the previous replay's run, as all runs share one environment.
  setenv("LOOKUP_OODLE_DIR", (kTestdata + "/decompressed/" + r.name).c_str(), 1);
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = liveBytes.load();
    // Resets the peak to the current level, so memory alive before this iteration is not charged
    // to it: a base of 10 MiB and a top of 12 count as 2.
    peakBytes = base;
    auto res = replaydecode::DecodeFile(path, opts);
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      break;
    }
    peak = std::max(peak, peakBytes.load() - base);
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * r.fileBytes);
  state.counters["peak_heap_MiB"] = double(peak) / (1 << 20);
  state.counters["largest_chunk_MiB"] = double(r.largestChunk) / (1 << 20);
  state.counters["stream_MiB"] = double(r.streamBytes) / (1 << 20);
  if (!opts.OodleDLL.empty())
    state.counters["stream_MB/s"] = benchmark::Counter(
        double(r.streamBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string lib = QORV_LOOKUPOODLE_LIB;
  for (const Replay& r : kReplays) {
    auto reg = [&](const std::string& what, replaydecode::Options o) {
      // r and o are copied into the inner lambda, since it runs after this call has returned.
      benchmark::RegisterBenchmark(("DecodeFile/" + r.name + "/" + what).c_str(),
                                   [r, o](benchmark::State& s) { run(s, r, o); })
          ->Unit(benchmark::kMillisecond);
    };
    reg("no_decompressor", {});
    reg("route", {.OodleDLL = lib});
    reg("route_names", {.OodleDLL = lib, .ResolveNames = true});
    reg("pawn_fallback", {.OodleDLL = lib, .AccountID = r.owner});
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Replay& r : kReplays) {
    // Must spell the names as registered above, or the lookups find nothing.
    const std::string base = "DecodeFile/" + r.name + "/";
    auto none = reporter.times.find(base + "no_decompressor");
    if (none == reporter.times.end() || none->second <= 0) continue;
    for (const char* what : {"route", "route_names", "pawn_fallback"}) {
      auto t = reporter.times.find(base + what);
      if (t != reporter.times.end() && t->second > 0)
        std::printf("%s: %s / no decompressor = %.1f\n", r.name.c_str(), what,
                    t->second / none->second);
    }
  }
  return 0;
}
