// Detection on a real pair of calibration frames (a tilted display on a desk, 640 × 360, as OBS
// delivered them) beside a synthetic camera-like pair of the same size, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../ratio_reporter.h"
#include "companion/camera_png.h"
#include "screenmask/detect.h"
#include "support/screenmask/scene.h"

namespace {

struct Pair {
  calibration::Image green, magenta;
};

// Both frames are read on the first call and kept for the rest of the run, so file reads and PNG
// decoding stay out of later calls.
const Pair& realPair() {
  static const Pair p = [] {
    const std::string dir = std::string(QORV_SOURCE_DIR) + "/bench/camera/testdata/";
    auto g = companion::readPNG(dir + "calibration-green.png");
    auto m = companion::readPNG(dir + "calibration-magenta.png");
    // Without the pair there is nothing to compare and the synthetic scene has no size, so the
    // process ends with status 1. When both reads fail, the green frame's error is the one
    // printed.
    if (!g || !m) {
      std::fprintf(stderr, "bench_camera_detect: %s\n",
                   (!g ? g.error() : m.error()).text().c_str());
      std::exit(1);
    }
    return Pair{std::move(*g), std::move(*m)};
  }();
  return p;
}

// The scene takes its width and height from the real pair, so both benchmarks run over the same
// number of pixels. The first call therefore loads the real frames too.
const screenmask::testsupport::Scene& syntheticPair() {
  static const auto s =
      screenmask::testsupport::makeScene(realPair().green.Width, realPair().green.Height);
  return s;
}

void counters(benchmark::State& state, size_t pixels, const screenmask::Detection& d) {
  // The library multiplies an iteration-invariant rate by the iteration count before dividing by
  // the time: 640 × 360 = 230,400 pixels at 1 ms an iteration gives 230.4 million a second.
  state.counters["pixels_per_second"] = benchmark::Counter(
      static_cast<double>(pixels), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["coverage"] = d.stats.coverage;
}

void BM_DetectRealPair(benchmark::State& state) {
  const Pair& p = realPair();
  // Outlives the loop so that the coverage of the last detection can be reported after the timing.
  screenmask::Detection last;
  for (auto _ : state) {
    auto r = screenmask::detect(p.green.frame(), p.magenta.frame());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    last = std::move(*r);
  }
  counters(state, static_cast<size_t>(p.green.Width) * p.green.Height, last);
}
BENCHMARK(BM_DetectRealPair)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DetectSyntheticPair(benchmark::State& state) {
  const auto& s = syntheticPair();
  screenmask::Detection last;
  for (auto _ : state) {
    auto r = screenmask::detect(s.frameA(), s.frameB());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    last = std::move(*r);
  }
  counters(state, static_cast<size_t>(s.width) * s.height, last);
}
BENCHMARK(BM_DetectSyntheticPair)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  syntheticPair();  // read and built once, outside the timings
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto real = reporter.medianNs.find("BM_DetectRealPair");
  auto synthetic = reporter.medianNs.find("BM_DetectSyntheticPair");
  // A name is missing when a command-line filter leaves that benchmark out; the comparison is then
  // not printed.
  if (real != reporter.medianNs.end() && synthetic != reporter.medianNs.end()) {
    std::fflush(stdout);
    std::printf(
        "camera detect %dx%d (medians): real pair %.2f ms, synthetic pair %.2f ms, real / "
        "synthetic = %.2f\n",
        realPair().green.Width, realPair().green.Height, real->second / 1e6,
        synthetic->second / 1e6, real->second / synthetic->second);
  }
  return 0;
}
