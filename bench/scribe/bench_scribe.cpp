// Costs of the transcription engine on the whole road: speech played into a private sound
// server, captured from its test microphone, sent over TLS to the speech-to-text stand-in (a
// child process that recognises it), delivered in batches to the stand-in server.
//
// BM_EngineCpuPerAudioSecond: this process's CPU time per second of audio for capture, encoding,
// sending, reading the answers and delivery (the recogniser's time is the stand-in's).
//
// BM_CommittedToLineAndBatch: for every transcript the stand-in commits, the delay until the
// engine hands the line on (what the companion emits at once as scribe:line) and until its batch
// is at the server, with the standard 5 s push tick: median and worst.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../process_stats.h"
#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "platform/pulse/pulse.h"
#include "pulseserver/pulseserver.h"
#include "scribe/engine.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kToken = "b3nchb3nchb3nchb3nchb3nchb3nchb3nchb3nchb3nchb3nchb3nchb3nch0000";

// Phrases with two seconds of silence after each (the recogniser commits in the pauses).
core::Result<std::string> speechFor(const std::string& dir, double seconds) {
  const char* phrases[] = {"the quick brown fox jumps over the lazy dog", "hello world",
                           "this is a test of the voice module", "one two three four five"};
  std::string out;
  for (int i = 0; double(out.size()) < seconds * 32000; ++i) {
    auto raw = testsupport::speak(phrases[i % 4], dir, fmt::format("p{}", i % 4));
    if (!raw) return core::fail(raw.error());
    auto pcm = core::readFile(*raw);
    if (!pcm) return core::fail(pcm.error());
    out += *pcm + std::string(64000, '\0');
  }
  return out;
}

// The peers of one run: sound server, the stand-in as a child, the server embedded.
struct Road {
  std::unique_ptr<testsupport::PulseServer> pulse;
  std::optional<testsupport::Child> stt;
  std::string sttURL;
  std::unique_ptr<devserver::Server> server;
  std::string dir;
  std::string rawPath;
  double audioSeconds = 0;
  std::thread events;
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> commits;  // text, when read

  ~Road() {
    if (stt) stt->stop();
    if (events.joinable()) events.join();
    if (server) server->stop();
    std::filesystem::remove_all(dir);
  }

  core::Status start(double seconds) {
    dir = bench::scratch("scribe", "road").string();
    auto p = testsupport::PulseServer::start();
    if (!p) return core::fail(p.error());
    pulse = std::move(*p);
    auto audio = speechFor(dir, seconds);
    if (!audio) return core::fail(audio.error());
    audioSeconds = double(audio->size()) / 32000;
    rawPath = dir + "/speech.raw";
    if (auto st = core::writeFileAtomic(rawPath, *audio, 0644); !st) return st;

    auto child = testsupport::Child::spawn(
        {QORV_STTSERVER, "--tls", dir + "/tls", "--api-key", "bench-key"});
    if (!child) return core::fail(child.error());
    stt.emplace(std::move(*child));
    auto ready = stt->readLine(60s);
    if (!ready || !ready->starts_with("ready wss://"))
      return core::fail("the stand-in did not start");
    sttURL = ready->substr(6);
    setenv("SSL_CERT_FILE", (dir + "/tls/ca.pem").c_str(), 1);
    events = std::thread([this] {
      for (;;) {
        auto line = stt->readLine(10min);
        if (!line) return;
        auto now = Clock::now();
        auto j = core::parseJson(*line);
        if (!j || core::jsonText(*j, "event") != "sent" ||
            core::jsonText(*j, "message_type") != "committed_transcript_with_timestamps")
          continue;
        auto text = core::trimSpace(core::jsonText((*j)["message"], "text"));
        if (text.empty()) continue;
        std::lock_guard lk(mu);
        commits.emplace_back(text, now);
      }
    });

    devserver::Options o;
    o.tokens = {kToken};
    auto s = devserver::Server::start(o);
    if (!s) return core::fail(s.error());
    server = std::move(*s);
    return {};
  }

  scribe::Options engineOptions(scribe::Hooks hooks) {
    scribe::Options o;
    o.DeviceID = testsupport::PulseServer::kMicrophone;
    o.APIKey = "bench-key";
    o.ServerURL = server->baseUrl();
    o.Token = kToken;
    o.Outbox = dir + "/speech";
    o.Hooks = std::move(hooks);
    o.Audio = pulse::audioInput({.server = pulse->address()});
    o.STTURL = sttURL;
    return o;
  }
};

// Runs the engine while the audio plays, then a few seconds more so that the last commit and
// its batch arrive; calls sample() every few milliseconds meanwhile.
core::Status runEngine(Road& road, const scribe::Options& o, const std::function<void()>& sample,
                       double& cpu, double& seconds) {
  auto engine = std::make_shared<scribe::Engine>(o);
  auto [ctx, cancel] = core::Context::background().withCancel();
  core::Status result;
  std::atomic<bool> connected{false};
  scribe::Options copy = o;
  std::thread run([&, ctx = ctx] { result = engine->Run(ctx); });
  // The engine reports "connected" through its State hook; the caller's hooks watch for it.
  auto player = road.pulse->play(road.rawPath);
  if (!player) {
    cancel();
    run.join();
    return core::fail(player.error());
  }
  const double cpu0 = bench::cpuSeconds();
  const auto t0 = Clock::now();
  auto end = t0 + std::chrono::milliseconds(static_cast<int64_t>(road.audioSeconds * 1000)) + 7s;
  while (Clock::now() < end) {
    if (sample) sample();
    // Without sampling the bench stays out of the way of the CPU figure.
    std::this_thread::sleep_for(sample ? 2ms : 100ms);
  }
  cpu = bench::cpuSeconds() - cpu0;
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  player->wait();
  cancel();
  run.join();
  return result;
}

void BM_EngineCpuPerAudioSecond(benchmark::State& state) {
  for (auto _ : state) {
    Road road;
    if (auto st = road.start(20); !st) return state.SkipWithError(st.error().text().c_str());
    std::atomic<int64_t> lines{0}, delivered{0}, dropped{0};
    scribe::Hooks h;
    h.Utterance = [&](const scribe::Utterance&) { ++lines; };
    h.Delivered = [&](int64_t s, int64_t, int64_t) { delivered += s; };
    double cpu = 0, seconds = 0;
    if (auto st = runEngine(road, road.engineOptions(h), nullptr, cpu, seconds); !st)
      return state.SkipWithError(st.error().text().c_str());
    state.SetIterationTime(seconds);
    state.counters["audio_s"] = road.audioSeconds;
    state.counters["cpu_percent_of_core"] = 100 * cpu / seconds;
    state.counters["lines"] = double(lines);
    state.counters["delivered"] = double(delivered);
  }
}
BENCHMARK(BM_EngineCpuPerAudioSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * double(v.size() - 1))];
}

void BM_CommittedToLineAndBatch(benchmark::State& state) {
  for (auto _ : state) {
    Road road;
    if (auto st = road.start(40); !st) return state.SkipWithError(st.error().text().c_str());
    std::mutex mu;
    std::map<std::string, Clock::time_point> lineAt, batchAt;
    scribe::Hooks h;
    h.Utterance = [&](const scribe::Utterance& u) {
      std::lock_guard lk(mu);
      lineAt.try_emplace(u.Body, Clock::now());
    };
    size_t seenBatches = 0;
    auto sample = [&] {
      auto batches = road.server->service().speechBatches();
      auto now = Clock::now();
      for (; seenBatches < batches.size(); ++seenBatches) {
        auto b = scribe::SpeechBatch::decode(batches[seenBatches]);
        if (!b) continue;
        std::lock_guard lk(mu);
        for (const auto& u : b->Utterances) batchAt.try_emplace(u.Body, now);
      }
    };
    double cpu = 0, seconds = 0;
    if (auto st = runEngine(road, road.engineOptions(h), sample, cpu, seconds); !st)
      return state.SkipWithError(st.error().text().c_str());
    std::vector<double> toLine, toBatch;
    {
      std::lock_guard lk(mu), lk2(road.mu);
      for (const auto& [text, at] : road.commits) {
        if (auto l = lineAt.find(text); l != lineAt.end())
          toLine.push_back(std::chrono::duration<double, std::milli>(l->second - at).count());
        if (auto b = batchAt.find(text); b != batchAt.end())
          toBatch.push_back(std::chrono::duration<double, std::milli>(b->second - at).count());
      }
    }
    state.SetIterationTime(seconds);
    state.counters["commits"] = double(road.commits.size());
    state.counters["line_median_ms"] = percentile(toLine, 0.5);
    state.counters["line_worst_ms"] = percentile(toLine, 1.0);
    state.counters["batch_median_ms"] = percentile(toBatch, 0.5);
    state.counters["batch_worst_ms"] = percentile(toBatch, 1.0);
  }
}
BENCHMARK(BM_CommittedToLineAndBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
