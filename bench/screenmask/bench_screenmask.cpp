// Detection on full-HD camera-like frames against one plain pass over the same two frames
// (read both once, sum the absolute differences), measured in the same run on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../ratio_reporter.h"
#include "screenmask/detect.h"
#include "support/screenmask/scene.h"

namespace {

using screenmask::testsupport::Scene;

// Compares screenmask::detect with a plain pass over one shared, generated scene. scene() builds
// it on the first call and returns the same object afterwards; main() makes that first call before
// it runs the benchmarks. Both benchmarks report through the RatioReporter, whose medians main()
// turns into milliseconds, nanoseconds per pixel and a ratio.
const Scene& scene() {
  static const Scene s = screenmask::testsupport::makeScene(1920, 1080);
  return s;
}

uint64_t plainPass(const uint8_t* a, const uint8_t* b, size_t pixels) {
  uint64_t sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = a + 4 * i;
    const uint8_t* q = b + 4 * i;
    // The bytes promote to int, so a difference may be negative before abs. (10, 20, 30) against
    // (13, 18, 30) adds 3 + 2 + 0 = 5; the fourth byte of each pixel is left out.
    sum += static_cast<uint64_t>(std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) +
                                 std::abs(p[2] - q[2]));
  }
  return sum;
}

void setCounters(benchmark::State& state, size_t pixels) {
  state.counters["pixels_per_second"] = benchmark::Counter(
      static_cast<double>(pixels), benchmark::Counter::kIsIterationInvariantRate);
  // Eight bytes per pixel, four in each of the two frames: 1920x1080 counts 2,073,600 * 8 =
  // 16,588,800 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels * 8));
}

void BM_PlainPass(benchmark::State& state) {
  const Scene& s = scene();
  const size_t n = size_t(s.width) * s.height;
  for (auto _ : state) benchmark::DoNotOptimize(plainPass(s.a.data(), s.b.data(), n));
  setCounters(state, n);
}
// Other work on the machine disturbs single runs; the ratio uses the medians of repetitions.
constexpr int kRepetitions = 7;
BENCHMARK(BM_PlainPass)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_Detect(benchmark::State& state) {
  const Scene& s = scene();
  const size_t n = size_t(s.width) * s.height;
  for (auto _ : state) {
    auto r = screenmask::detect(s.frameA(), s.frameB());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->mask.pix.data());
  }
  setCounters(state, n);
}
BENCHMARK(BM_Detect)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  scene();  // built once, outside the timings
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto plain = reporter.medianNs.find("BM_PlainPass");
  auto detect = reporter.medianNs.find("BM_Detect");
  if (plain != reporter.medianNs.end() && detect != reporter.medianNs.end()) {
    const double pixels = double(scene().width) * scene().height;
    std::fflush(stdout);
    // The medians are in nanoseconds: 20,736,000 prints as 20.74 ms, or 10.00 ns/pixel over
    // 2,073,600 pixels.
    std::printf(
        "screenmask 1920x1080 (medians): detect %.2f ms = %.2f ns/pixel; plain pass %.2f ms = "
        "%.2f ns/pixel; detect / plain pass = %.2f (target <= 8)\n",
        detect->second / 1e6, detect->second / pixels, plain->second / 1e6, plain->second / pixels,
        detect->second / plain->second);
  }
  return 0;
}
