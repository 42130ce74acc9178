// Tracker costs: one poll of a large folder of already-processed replays against the bare
// listing it cannot avoid, outbox flush throughput over one kept-alive connection, and resident
// memory while replays are processed one after another.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../process_stats.h"
#include "core/log.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "replaywriter.h"
#include "tracker/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Runs the tracker's engine and pusher in this process, with a scratch folder for each benchmark
// that is removed at its end. The poll benchmark lets the engine process its files first and then
// times further ticks; the flush benchmark refills an outbox and sends it to an embedded server;
// the memory benchmark decodes one replay over and over. Read calls, connections and resident
// memory come from counters sampled around the work. The token below goes to both the server and
// the pusher and has to match.
const std::string kToken(64, 'b');

// Quiet logs: the engine warns once per undelivered document.
struct QuietLogs {
  // No destructor undoes this: the default logger stays quiet for the rest of the process. The
  // handler goes on using the stream, so it is static and stays open.
  QuietLogs() {
    static std::FILE* null = std::fopen("/dev/null", "w");
    core::log::setDefault(core::log::Logger(std::make_shared<core::log::TextHandler>(null)));
  }
};

// The least a poll must do: list the folder and read each entry's size and time.
size_t listAndStat(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    // Names starting with a dot are skipped, "." and ".." among them. Testing st_size makes the
    // count depend on the stat result.
    if (e->d_name[0] != '.' && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) n += st.st_size > 0;
  }
  ::closedir(d);
  return n;
}

// read() calls made by this process so far (the ones reading the counter included).
long readCalls() {
  std::ifstream f("/proc/self/io");
  std::string line;
  // The line looks like "syscr: 1234"; substr(6) drops the label and stol skips the space. Without
  // such a line the result is 0.
  while (std::getline(f, line))
    if (line.starts_with("syscr:")) return std::stol(line.substr(6));
  return 0;
}

void BM_PollOfProcessedFolder(benchmark::State& state) {
  QuietLogs quiet;
  fs::path dir = bench::scratch("tracker", "poll");
  std::string bytes = replaywriter::Replay().str();
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i)
    std::ofstream(dir / fmt::format("UnsavedReplay-{:05}.replay", i), std::ios::binary) << bytes;
  int decoded = 0;
  tracker::Options o;
  o.Dir = dir.string();
  o.Hooks.Decoded = [&](const tracker::MatchDecoded&) { ++decoded; };
  tracker::Engine e(o);
  auto bg = core::Context::background();
  e.tick(bg);
  e.tick(bg);  // every file is processed here
  if (decoded != files) state.SkipWithError("not every replay was processed");
  Clock::duration tickTime{}, listTime{};
  long before = readCalls();
  // The difference between two looks at the counter includes the cost of one look. If that is 2,
  // and the looks around a tick give 200 and 207, the tick itself made 207 - 200 - 2 = 5 reads.
  long counterCost = readCalls() - before;  // what one look at the counter costs
  long reads = 0;
  for (auto _ : state) {
    long r0 = readCalls();
    auto t0 = Clock::now();
    e.tick(bg);
    auto t1 = Clock::now();
    reads += readCalls() - r0 - counterCost;
    benchmark::DoNotOptimize(listAndStat(dir.string()));
    auto t2 = Clock::now();
    tickTime += t1 - t0;
    listTime += t2 - t1;
    // Only the tick counts as iteration time, not the listing or the counter reads; this needs
    // UseManualTime at the registration.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (decoded != files) state.SkipWithError("a processed replay was processed again");
  // A poll of files that were all processed reads none of them.
  state.counters["file_reads_per_tick"] = static_cast<double>(reads) / state.iterations();
  state.counters["tick_vs_listing"] =
      std::chrono::duration<double>(tickTime) / std::chrono::duration<double>(listTime);
  fs::remove_all(dir);
}
BENCHMARK(BM_PollOfProcessedFolder)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same after a restart with delivery on: every replay was delivered by the engine before
// and is remembered in the state file; the new engine shows them (decoded locally) at its first
// poll and then polls against the bare listing, posting nothing.
void BM_PollOfDeliveredFolderAfterRestart(benchmark::State& state) {
  QuietLogs quiet;
  devserver::Options so;
  so.tokens.push_back(kToken);
  auto server = devserver::Server::start(so);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  fs::path dir = bench::scratch("tracker", "delivered");
  fs::path work = bench::scratch("tracker", "delivered-state");
  std::string bytes = replaywriter::Replay().str();
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i)
    std::ofstream(dir / fmt::format("UnsavedReplay-{:05}.replay", i), std::ios::binary) << bytes;
  tracker::Options o;
  o.Dir = dir.string();
  o.ServerURL = (*server)->baseUrl();
  o.Token = kToken;
  o.Outbox = (work / "outbox").string();
  o.StateFile = (work / "delivered.json").string();
  auto bg = core::Context::background();
  {
    tracker::Engine first(o);
    first.tick(bg);
    first.tick(bg);  // every file is delivered here
  }
  const size_t delivered = (*server)->service().matches().size();
  if (delivered != size_t(files)) state.SkipWithError("not every replay was delivered");
  int shown = 0;
  o.Hooks.Decoded = [&](const tracker::MatchDecoded& m) { shown += m.Delivery == "pushed"; };
  tracker::Engine e(o);
  e.tick(bg);
  if (shown != files) state.SkipWithError("the remembered replays were not shown as delivered");
  Clock::duration tickTime{}, listTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    e.tick(bg);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(listAndStat(dir.string()));
    auto t2 = Clock::now();
    tickTime += t1 - t0;
    listTime += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if ((*server)->service().matches().size() != delivered)
    state.SkipWithError("a delivered replay was posted again");
  state.counters["tick_vs_listing"] =
      std::chrono::duration<double>(tickTime) / std::chrono::duration<double>(listTime);
  fs::remove_all(dir);
  fs::remove_all(work);
}
BENCHMARK(BM_PollOfDeliveredFolderAfterRestart)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_FlushThroughput(benchmark::State& state) {
  QuietLogs quiet;
  devserver::Options so;
  so.tokens.push_back(kToken);
  auto server = devserver::Server::start(so);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  fs::path outbox = bench::scratch("tracker", "flush");
  // About 20 KB per document.
  fortnite::MatchDoc doc;
  for (int k = 0; k < 330; ++k)
    doc.Elims.push_back({k * 1000, "killer", "victim", false, 3, {}, {}});
  tracker::Pusher p((*server)->baseUrl(), kToken, outbox.string(), {});
  const int docs = static_cast<int>(state.range(0));
  size_t bytes = 0;
  uint64_t connections = 0;
  int sent = 0;
  for (auto _ : state) {
    // Filling the outbox is left out of the timing. The file names repeat in each iteration, so
    // each round writes the same set of documents.
    state.PauseTiming();
    for (int i = 0; i < docs; ++i) {
      doc.ReplayID = fmt::format("doc-{:04}", i);
      std::string body = doc.toJson();
      bytes += body.size();
      std::ofstream(outbox / (doc.ReplayID + ".json"), std::ios::binary) << body;
    }
    uint64_t before = (*server)->connectionsAccepted();
    state.ResumeTiming();
    sent += p.Flush(core::Context::background()).first;
    connections += (*server)->connectionsAccepted() - before;
  }
  // The counts from Flush() add up over the iterations: 1000 documents and 3 iterations must give
  // 3000.
  if (sent != docs * static_cast<int>(state.iterations()))
    state.SkipWithError("not every document was sent");
  state.SetItemsProcessed(sent);
  state.counters["doc_kb"] = static_cast<double>(bytes) / sent / 1024;
  state.counters["connections_per_flush"] =
      static_cast<double>(connections) / static_cast<double>(state.iterations());
  fs::remove_all(outbox);
}
// Wall time, because waiting for the server uses no CPU time.
BENCHMARK(BM_FlushThroughput)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void BM_ResidentMemoryOverReplays(benchmark::State& state) {
  QuietLogs quiet;
  fs::path dir = bench::scratch("tracker", "rss");
  fs::copy_file(std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay",
                dir / "real.replay");
  tracker::Options o;
  o.Dir = dir.string();
  tracker::Engine e(o);
  const int replays = static_cast<int>(state.range(0));
  long after10 = 0, afterAll = 0;
  for (auto _ : state) {
    for (int i = 1; i <= replays; ++i) {
      // Called directly, since tick() is expected to leave a processed file alone.
      if (!e.ProcessReplay(core::Context::background(), (dir / "real.replay").string())) {
        state.SkipWithError("decode failed");
        break;
      }
      // The baseline is taken after ten replays, so first-use allocations don't count as growth:
      // 50,000 KiB then and 55,000 at the end give 1.1. The argument must be at least 10, or the
      // baseline stays 0.
      if (i == 10) after10 = rssKiB();
    }
    afterAll = rssKiB();
  }
  state.SetItemsProcessed(state.iterations() * replays);
  state.counters["rss_kib_after_10"] = static_cast<double>(after10);
  state.counters["rss_kib_after_all"] = static_cast<double>(afterAll);
  state.counters["rss_growth"] = static_cast<double>(afterAll) / static_cast<double>(after10);
  fs::remove_all(dir);
}
BENCHMARK(BM_ResidentMemoryOverReplays)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
