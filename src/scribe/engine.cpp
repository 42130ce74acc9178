#include "scribe/engine.h"

#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "serverapi/serverapi.h"

namespace scribe {

namespace {

// 16 lower-case hex digits from 8 secure random bytes; should the random source ever fail, a
// digest of the clock and the engine's address keeps sessions apart all the same.
std::string newSessionID(const void* self) {
  if (auto h = core::randomHex(8)) return *h;
  auto seed = fmt::format("{}-{}", std::chrono::system_clock::now().time_since_epoch().count(),
                          reinterpret_cast<uintptr_t>(self));
  return core::sha256Hex(seed).substr(0, 16);
}

bool isCancellation(const core::Error& e) {
  return e.is(core::ErrCanceled()) || e.is(core::ErrDeadlineExceeded());
}

}  // namespace

core::Json State::toJson() const {
  core::Json j = core::Json::object();
  j["capturing"] = Capturing;
  j["stt"] = STT;
  j["device"] = Device;
  return j;
}

double peakLevel(const std::vector<uint8_t>& pcm) {
  int64_t peak = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int64_t v = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
    if (v < 0) v = -v;
    if (v > peak) peak = v;
  }
  return static_cast<double>(peak) / 32768.0;
}

bool putDropOldest(Queue<Chunk>& q, Chunk c) {
  if (q.tryPut(std::move(c))) return true;
  (void)q.tryTake();
  return q.tryPut(std::move(c));
}

Engine::Engine(Options opts)
    : opts_(std::move(opts)),
      session_(newSessionID(this)),
      pusher_(std::make_unique<scribe::Pusher>(opts_.ServerURL, opts_.Token, opts_.Outbox)) {}

Engine::~Engine() = default;

std::string Engine::mask(std::string text) const {
  std::vector<std::string> secrets;
  if (!opts_.APIKey.empty()) secrets.push_back(opts_.APIKey);
  if (!opts_.Token.empty()) secrets.push_back(opts_.Token);
  return serverapi::Mask(std::move(text), secrets);
}

void Engine::report(std::optional<bool> capturing, std::optional<std::string> stt) {
  // Held while the hook runs, so that the owner sees the reports in the order they were made.
  std::lock_guard lk(stateMu_);
  if (capturing) state_.Capturing = *capturing;
  if (stt) state_.STT = *stt;
  state_.Device = opts_.DeviceID;
  if (opts_.Hooks.State) opts_.Hooks.State(state_);
}

void Engine::reportError(const std::string& stage, const core::Error& err) {
  if (!opts_.Hooks.Error) return;
  std::string text = mask(err.text());
  opts_.Hooks.Error(stage, text == err.text() ? err : core::Error(text, err));
}

core::Status Engine::capture(const core::Context& ctx, Queue<Chunk>& chunks) {
  report(true, std::nullopt);
  if (!opts_.Audio.captureDevice) return core::fail("capture: no microphone layer");
  const auto& level = opts_.Hooks.Level;
  auto st = opts_.Audio.captureDevice(ctx, opts_.DeviceID, [&level, &chunks](Chunk c) {
    if (level) level(peakLevel(c.pcm));
    putDropOldest(chunks, std::move(c));
  });
  if (auto e = ctx.err()) return core::fail(*e);
  return st;
}

core::Status Engine::Run(const core::Context& ctx) {
  const bool transcribing = !opts_.APIKey.empty();
  report(false, transcribing ? "connecting" : "no key");

  Queue<Chunk> chunks(kChunkQueueCap);
  Queue<Utterance> utterances(kUtteranceQueueCap);
  Queue<core::Status> results(3);
  auto [child, cancel] = ctx.withCancel();

  std::thread captureTask([&, child = child] { results.tryPut(capture(child, chunks)); });
  std::thread transcribeTask([&, child = child] {
    core::Status st;
    if (transcribing) {
      st = transcribe(child, chunks, utterances);
    } else {
      // Level metering only: the audio goes nowhere.
      Chunk c;
      while (chunks.take(child, c) == Queue<Chunk>::Got::Item) {
      }
      st = core::fail(*child.err());
    }
    utterances.close();
    results.tryPut(st);
  });
  std::thread deliverTask([&, child = child] { results.tryPut(deliver(child, utterances)); });

  core::Status first;
  results.take(core::Context::background(), first);
  cancel();
  captureTask.join();
  transcribeTask.join();
  deliverTask.join();

  report(false, "off");
  if (!first && isCancellation(first.error()) && ctx.done()) return {};
  if (!first) {
    std::string text = mask(first.error().text());
    if (text != first.error().text()) return core::fail(core::Error(text, first.error()));
  }
  return first;
}

}  // namespace scribe
