// The CPU time of the whole decode with route of one real replay (the lookup stand-in answers
// each chunk's decompression from the shared decompressed chunks), per decode. The same program
// is built for Linux and for Windows; run.sh runs both and prints the ratio of the two.
//
// The time is the process's own CPU time around the loop of decodes: one decode before the loop
// takes the loading of the decompressor and the first touches of memory out of the figure, and
// the loop runs for a few seconds of CPU so that a coarse clock (Wine counts in ticks) is exact
// enough. The last line is "cpu_per_decode_ms=<ms> decodes=<n> replay=<name>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../cpu_time.h"

#include "core/environment.h"
#include "core/files.h"
#include "replaydecode/decode.h"

namespace {

constexpr char kUsage[] = "usage: route_cpu [REPLAY_NAME [CPU_SECONDS]]\n";
constexpr char kDefaultReplay[] = "Chapter4_Season5";
constexpr double kDefaultSeconds = 5;
constexpr int kMinDecodes = 5;

}  // namespace

int main(int argc, char** argv) {
  core::binaryStandardStreams();
  const std::vector<std::string> args = core::programArguments(argc, argv);
  if (args.size() > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string name = args.empty() ? kDefaultReplay : args[0];
  double budget = kDefaultSeconds;
  if (args.size() == 2 && (budget = std::atof(args[1].c_str())) <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string testdata = QORV_TESTDATA_DIR;
  const std::string path = testdata + "/replays/" + name + ".replay";
  core::setEnv("LOOKUP_OODLE_DIR", testdata + "/decompressed/" + name);
  const replaydecode::Options opts{.OodleDLL = QORV_LOOKUPOODLE_LIB};

  // A decode that ran without its route would measure the wrong thing.
  auto first = replaydecode::DecodeFile(path, opts);
  if (!first) {
    std::fprintf(stderr, "route_cpu: %s\n", first.error().text().c_str());
    return 1;
  }
  if (!first->RouteAvailable) {
    std::fprintf(stderr, "route_cpu: %s: decoded without a route\n", path.c_str());
    return 1;
  }

  int decodes = 0;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = bench::cpuSeconds();
  double cpu = 0;
  while (decodes < kMinDecodes || cpu < budget) {
    auto res = replaydecode::DecodeFile(path, opts);
    if (!res) {
      std::fprintf(stderr, "route_cpu: %s\n", res.error().text().c_str());
      return 1;
    }
    ++decodes;
    cpu = bench::cpuSeconds() - cpu0;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
  std::printf("%s: %d decodes with route, %.3f s CPU, %.3f s wall\n", name.c_str(), decodes, cpu,
              wall.count());
  std::printf("cpu_per_decode_ms=%.3f decodes=%d replay=%s\n", cpu * 1e3 / decodes, decodes,
              name.c_str());
  return 0;
}
