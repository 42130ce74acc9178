// Costs of the microphone path.
//
// Capture: CPU time of this process per second of audio recorded from a private sound server
// while speech plays into it (the server's own time is the sound system's, not ours).
//
// Stand-in: ten minutes of audio (speech with pauses) as 250 ms chunks through the companion's
// speech-to-text session to qorv-sttserver over TLS, which recognises all of it; as fast as the
// recogniser takes them. Every chunk must arrive; resident anonymous memory of both processes
// after the first minute and at the end; CPU of encoding and sending per second of audio.
// Capture + encoding + sending per second of audio is the sum of the two cpu_percent_of_core
// figures.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../process_stats.h"
#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/queue.h"
#include "platform/pulse/pulse.h"
#include "pulseserver/pulseserver.h"
#include "scribe/engine.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using bench::anonKiB;
using bench::cpuSeconds;

// Speech followed by a second of silence, repeated to at least `seconds`.
core::Result<std::string> speechFor(const std::string& dir, double seconds) {
  auto raw = testsupport::speak("the quick brown fox jumps over the lazy dog", dir, "speech");
  if (!raw) return core::fail(raw.error());
  auto once = core::readFile(*raw);
  if (!once) return core::fail(once.error());
  *once += std::string(32000, '\0');
  std::string out;
  while (double(out.size()) < seconds * 32000) out += *once;
  return out;
}

void BM_CaptureCpuPerAudioSecond(benchmark::State& state) {
  auto server = testsupport::PulseServer::start();
  if (!server) return state.SkipWithError(server.error().text().c_str());
  auto audio = speechFor((*server)->dir(), 10);
  if (!audio) return state.SkipWithError(audio.error().text().c_str());
  const std::string rawPath = (*server)->dir() + "/long.raw";
  if (!core::writeFileAtomic(rawPath, *audio, 0644)) return state.SkipWithError("write");
  const size_t want = audio->size() / scribe::kCaptureChunkBytes;

  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    size_t chunks = 0, odd = 0;
    double cpuAtFirst = 0;
    auto [ctx, cancel] = core::Context::background().withCancel();
    core::Status result;
    std::thread capture([&, ctx = ctx] {
      result = pulse::captureDevice(ctx, "",
                                    [&](scribe::Chunk c) {
                                      std::lock_guard lk(mu);
                                      if (chunks == 0) cpuAtFirst = cpuSeconds();
                                      odd += c.pcm.size() != scribe::kCaptureChunkBytes;
                                      ++chunks;
                                      cv.notify_all();
                                    },
                                    {.server = (*server)->address()});
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return chunks > 0 || !result; });
    }
    auto player = (*server)->play(rawPath);
    size_t counted = 0;
    double cpu = 0;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return chunks > want || !result; });
      cpu = cpuSeconds() - cpuAtFirst;
      counted = chunks - 1;
    }
    cancel();
    capture.join();
    if (player) player->wait();
    double audioSeconds = double(counted) * 0.25;
    state.SetIterationTime(audioSeconds);
    state.counters["audio_s"] = audioSeconds;
    state.counters["cpu_percent_of_core"] = 100 * cpu / audioSeconds;
    state.counters["odd_chunks"] = double(odd);
  }
}
BENCHMARK(BM_CaptureCpuPerAudioSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Ten minutes through the companion's own speech-to-text session (what the engine runs): the
// chunks wait in its chunk queue as the capture would leave them, the session encodes and sends
// them over TLS to the stand-in, which recognises all of it, and hands the committed transcripts
// on. The session is stopped as the engine stops it, once the stand-in has all the audio: its
// final commit, then the grace for the last answer.
void BM_TenMinutesThroughStandIn(benchmark::State& state) {
  const std::string dir = bench::scratch("pulse", "standin").string();
  auto audio = speechFor(dir, 600);
  if (!audio) return state.SkipWithError(audio.error().text().c_str());
  audio->resize(600 * 32000);
  const size_t chunks = audio->size() / scribe::kCaptureChunkBytes;
  // The final commit carries 320 bytes of silence.
  const int64_t expected = static_cast<int64_t>(chunks * scribe::kCaptureChunkBytes + 320);

  for (auto _ : state) {
    auto child = testsupport::Child::spawn({QORV_STTSERVER, "--tls", dir + "/tls"});
    if (!child) return state.SkipWithError(child.error().text().c_str());
    auto ready = child->readLine(60s);
    if (!ready || !ready->starts_with("ready wss://127.0.0.1:"))
      return state.SkipWithError("the stand-in did not start");
    const std::string url = ready->substr(6);
    ::setenv("SSL_CERT_FILE", (dir + "/tls/ca.pem").c_str(), 1);
    auto [ctx, stop] = core::Context::background().withCancel();

    // Its events, read all along so that it never waits: memory is sampled once it has taken
    // the first minute (what is sent may be far ahead, in the sockets' buffers), the session is
    // stopped once it has everything, and its count of what arrived is kept.
    std::mutex mu;
    std::condition_variable cv;
    core::Json closed;
    std::atomic<long> selfAtMinute{0}, standInAtMinute{0};
    const pid_t standInPid = child->pid();
    std::thread events([&, stop = stop] {
      for (;;) {
        auto line = child->readLine(10min);
        if (!line) return;
        auto j = core::parseJson(*line);
        if (!j) continue;
        const std::string event = core::jsonText(*j, "event");
        const int64_t bytes = core::jsonInt(*j, "audio_bytes");
        if (standInAtMinute == 0 && event == "received" && bytes >= 60 * 32000) {
          selfAtMinute = anonKiB();
          standInAtMinute = anonKiB(standInPid);
        }
        // All of the audio is there: stop the session, which sends its final commit.
        if (event == "received" && bytes >= expected - 320) stop();
        if (event == "session_closed") {
          std::lock_guard lk(mu);
          closed = *j;
          cv.notify_all();
        }
      }
    });

    scribe::Options opts;
    opts.APIKey = "bench-key";
    opts.STTURL = url;
    scribe::Engine engine(std::move(opts));
    core::Queue<scribe::Chunk> queue(scribe::kChunkQueueCap);
    core::Queue<scribe::Utterance> out(scribe::kUtteranceQueueCap);
    std::atomic<size_t> queued{0}, utterances{0};
    const auto anchor = std::chrono::system_clock::now();
    std::thread capture([&] {
      for (size_t i = 0; i < chunks; ++i) {
        const auto* p =
            reinterpret_cast<const uint8_t*>(audio->data()) + i * scribe::kCaptureChunkBytes;
        scribe::Chunk c{std::vector<uint8_t>(p, p + scribe::kCaptureChunkBytes),
                        anchor + i * 250ms};
        if (!queue.put(core::Context::background(), std::move(c))) return;
        ++queued;
      }
    });
    auto [readerCtx, stopReader] = core::Context::background().withCancel();
    std::thread lines([&, readerCtx = readerCtx] {
      scribe::Utterance u;
      while (out.take(readerCtx, u) == core::Queue<scribe::Utterance>::Got::Item) ++utterances;
    });

    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t seq = 0;
    auto result = engine.sttSession(ctx, queue, out, seq);
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long selfAtEnd = anonKiB(), standInAtEnd = anonKiB(child->pid());
    queue.close();
    capture.join();
    stopReader();
    lines.join();
    while (out.tryTake()) ++utterances;
    int64_t received = -1;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return !closed.is_null(); });
      if (!closed.is_null()) received = core::jsonInt(closed, "audio_bytes", -1);
    }
    child->stop();
    events.join();
    if (!ctx.done()) return state.SkipWithError(("session: " + result.error().text()).c_str());

    state.SetIterationTime(wall);
    state.counters["chunks_sent"] = double(queued.load());
    state.counters["chunks_lost"] =
        received < 0 ? -1 : double(expected - received) / double(scribe::kCaptureChunkBytes);
    state.counters["utterances"] = double(utterances.load());
    state.counters["cpu_percent_of_core"] = 100 * cpu / 600;
    state.counters["x_realtime"] = 600 / wall;
    state.counters["client_anon_growth"] = double(selfAtEnd) / double(selfAtMinute.load());
    state.counters["standin_anon_growth"] = double(standInAtEnd) / double(standInAtMinute.load());
    state.counters["standin_anon_mib"] = double(standInAtEnd) / 1024;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TenMinutesThroughStandIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
