// The Windows microphone layer driven by the voice tests under Wine, one command per run:
//
//   voice_probe list
//       one line per microphone: "device <default 0|1> <id> <name>"
//   voice_probe soak SECONDS [DEVICE]
//       captures for SECONDS, then prints "chunks <n> lost_ms <audio missing against the time
//       the chunks took to arrive> off_clock <chunks whose time is not the first one's + n ×
//       250 ms> short <chunks not of 8000 bytes>"
//   voice_probe road STT_URL API_KEY SERVER_URL TOKEN OUTBOX [DEVICE]
//       runs the transcription engine on the microphone until standard input ends; one line per
//       hook ("state true connected <device>", "utterance <seq> <body>", "delivered 1 0 0",
//       "error <stage>: <text>"), "level" for the first chunk with sound, "stopped" at the end.
//
// DEVICE "-" or none is the default microphone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "platform/win32/audio.h"
#include "scribe/engine.h"

namespace {

using namespace std::chrono_literals;
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string deviceArg(int argc, char** argv, int i) {
  return i < argc && std::string(argv[i]) != "-" ? argv[i] : "";
}

int list() {
  auto devices = platform::win32::audioInput().listDevices();
  if (!devices) {
    say("error " + devices.error().text());
    return 1;
  }
  for (const auto& d : *devices)
    say(fmt::format("device {} {} {}", d.Default ? 1 : 0, d.ID, d.Name));
  return 0;
}

// How late chunk i arrives against the first one plus i × 250 ms: jitter comes and goes, lost
// audio makes every later chunk late by its length for good. The smallest lags of the first and
// of the last kLagWindow chunks are compared, so that jitter at either end does not count.
constexpr int64_t kLagWindow = 20;

int soak(int seconds, const std::string& device) {
  struct Seen {
    int64_t chunks = 0, offClock = 0, shortChunks = 0;
    core::TimePoint firstAt;
    std::chrono::steady_clock::time_point firstArrival;
    std::chrono::nanoseconds minLagFirst = std::chrono::nanoseconds::max();
    std::vector<std::chrono::nanoseconds> lastLags;  // ring of the last kLagWindow lags
  } seen;
  std::mutex mu;
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread stopper([&, ctx = ctx] {
    ctx.sleep(std::chrono::seconds(seconds));
    cancel();
  });
  auto st = platform::win32::audioInput().captureDevice(ctx, device, [&](scribe::Chunk c) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    if (seen.chunks == 0) {
      seen.firstAt = c.at;
      seen.firstArrival = now;
    }
    if (c.at != seen.firstAt + seen.chunks * 250ms) ++seen.offClock;
    if (c.pcm.size() != scribe::kCaptureChunkBytes) ++seen.shortChunks;
    const auto lag = now - seen.firstArrival - seen.chunks * 250ms;
    if (seen.chunks < kLagWindow) seen.minLagFirst = std::min(seen.minLagFirst, lag);
    if (seen.lastLags.size() < kLagWindow)
      seen.lastLags.push_back(lag);
    else
      seen.lastLags[static_cast<size_t>(seen.chunks % kLagWindow)] = lag;
    ++seen.chunks;
  });
  cancel();
  stopper.join();
  if (!st && !st.error().is(core::ErrCanceled())) {
    say("error " + st.error().text());
    return 1;
  }
  std::lock_guard lk(mu);
  if (seen.chunks == 0) {
    say("chunks 0");
    return 0;
  }
  const auto minLagLast = *std::min_element(seen.lastLags.begin(), seen.lastLags.end());
  say(fmt::format(
      "chunks {} lost_ms {} off_clock {} short {}", seen.chunks,
      std::chrono::duration_cast<std::chrono::milliseconds>(minLagLast - seen.minLagFirst).count(),
      seen.offClock, seen.shortChunks));
  return 0;
}

int road(int argc, char** argv) {
  if (argc < 7) return 2;
  scribe::Options o;
  o.STTURL = argv[2];
  o.APIKey = argv[3];
  o.ServerURL = argv[4];
  o.Token = argv[5];
  o.Outbox = argv[6];
  o.DeviceID = deviceArg(argc, argv, 7);
  o.PushEvery = 100ms;
  o.Audio = platform::win32::audioInput();
  std::atomic<bool> heard = false;
  o.Hooks.Level = [&heard](double v) {
    if (v > 0.05 && !heard.exchange(true)) say("level");
  };
  o.Hooks.Utterance = [](const scribe::Utterance& u) {
    say(fmt::format("utterance {} {}", u.Seq, u.Body));
  };
  o.Hooks.Delivered = [](int64_t s, int64_t d, int64_t x) {
    say(fmt::format("delivered {} {} {}", s, d, x));
  };
  o.Hooks.Spooled = [](const core::Error& e) { say("spooled " + e.text()); };
  o.Hooks.State = [](const scribe::State& s) {
    say(fmt::format("state {} {} {}", s.Capturing, s.STT, s.Device));
  };
  o.Hooks.Error = [](const std::string& stage, const core::Error& e) {
    say(fmt::format("error {}: {}", stage, e.text()));
  };
  auto engine = std::make_shared<scribe::Engine>(o);
  auto [ctx, cancel] = core::Context::background().withCancel();
  core::Status result;
  std::thread run([&, ctx = ctx] { result = engine->Run(ctx); });
  for (std::string line; std::getline(std::cin, line);) {
  }
  cancel();
  run.join();
  if (!result && !result.error().is(core::ErrCanceled()))
    say("error run: " + result.error().text());
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::binaryStandardStreams();
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "list") return list();
  if (cmd == "soak" && argc > 2) return soak(std::stoi(argv[2]), deviceArg(argc, argv, 3));
  if (cmd == "road") return road(argc, argv);
  std::fputs(
      "usage: voice_probe list | soak SECONDS [DEVICE] | road STT_URL API_KEY SERVER_URL "
      "TOKEN OUTBOX [DEVICE]\n",
      stderr);
  return 2;
}
