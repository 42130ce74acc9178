// The transcription engine: capture fills the chunk queue, the speech-to-text session turns
// chunks into utterances, and delivery sends them to the server's speech hook in batches, with
// an outbox for what could not be delivered. Everything it does is reported through its hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/queue.h"
#include "scribe/audio.h"
#include "scribe/delivery.h"
#include "scribe/utterance.h"

namespace scribe {

using namespace std::chrono_literals;
// The queues between the engine's tasks.
using core::Queue;

inline constexpr size_t kChunkQueueCap = 64;  // 16 s of audio
inline constexpr size_t kUtteranceQueueCap = 256;

inline constexpr std::chrono::milliseconds kSttReconnectDelay = 2s;
inline constexpr std::chrono::milliseconds kSttReconnectMax = 30s;
// A session that lasted longer than this starts the back-off series again.
inline constexpr std::chrono::milliseconds kSttLongSession = 60s;
inline constexpr std::chrono::milliseconds kSttDialTimeout = 15s;
// How long the answer to the final commit may take once the engine stops.
inline constexpr std::chrono::milliseconds kSttFinalWait = 2s;
inline constexpr std::chrono::milliseconds kSttFinalWriteTimeout = 2s;
inline constexpr size_t kSttReadLimit = 1 << 20;

inline constexpr std::chrono::milliseconds kPushEvery = 5s;
inline constexpr std::chrono::milliseconds kOutboxFlushEvery = 60s;
inline constexpr std::chrono::milliseconds kFinalDeliveryTimeout = 10s;

// The service's realtime speech-to-text endpoint.
inline constexpr std::string_view kSttDefaultURL = "wss://api.elevenlabs.io";
inline constexpr std::string_view kSttPath = "/v1/speech-to-text/realtime";

// The engine's state as reported to its owner.
struct State {
  bool Capturing = false;
  std::string STT;  // "connecting", "connected", "no key", "off"
  std::string Device;
  core::Json toJson() const;
  bool operator==(const State&) const = default;
};

struct Hooks {
  std::function<void(double level)> Level;  // audio thread, once per chunk; must be quick
  std::function<void(const scribe::Utterance&)> Utterance;
  std::function<void(int64_t stored, int64_t duplicate, int64_t dropped)> Delivered;
  std::function<void(const core::Error& cause)> Spooled;
  std::function<void(const scribe::State&)> State;
  std::function<void(const std::string& stage, const core::Error& err)> Error;
};

struct Options {
  std::string DeviceID;  // empty: the system default input
  std::string APIKey;    // empty: capture and level metering only
  std::string Language;  // empty: the service decides
  std::string ServerURL;
  std::string Token;
  std::string Outbox;  // the speech outbox folder
  scribe::Hooks Hooks;
  AudioInput Audio;  // the platform's microphone layer
  // Base address of the speech-to-text service (see serviceEndpoint); the path and query are the
  // engine's. Empty: the service's own host.
  std::string STTURL;
  // Intervals; zero means the standard value (tests shorten them).
  std::chrono::milliseconds PushEvery{0};
  std::chrono::milliseconds FlushEvery{0};
  std::chrono::milliseconds ReconnectDelay{0};
  std::chrono::milliseconds ReconnectMax{0};
  std::chrono::milliseconds FinalWriteTimeout{0};
};

// The reconnect delays: 2, 4, 8, 16, 30, 30, … seconds after quick failures, and back to the
// first delay after a session that lasted longer than a minute.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), next_(first) {}
  // The wait before the next session, given how long the one that just ended lasted.
  std::chrono::milliseconds wait(std::chrono::nanoseconds lasted);

 private:
  std::chrono::milliseconds first_, max_, next_;
};

// The session epoch (wall-clock nanoseconds of audio time 0) after a chunk taken at `at`, when
// `sent` bytes were sent before it: fixed by the first chunk, moved only when a chunk is more
// than a second away from where its byte position puts it (dropped audio, a stalled capture).
int64_t anchorEpoch(int64_t epoch, int64_t sent, int64_t atNs);

// The peak magnitude of a chunk's complete 16-bit samples, as a fraction of full scale.
double peakLevel(const std::vector<uint8_t>& pcm);
// A put that never waits: when the queue is full the oldest waiting chunk makes room; when even
// that fails the new chunk is dropped. True when the chunk went in.
bool putDropOldest(Queue<Chunk>& q, Chunk c);

// One message from the speech-to-text service.
struct ElevenLabsWord {
  std::string Text;
  double Start = 0;
  double End = 0;
  std::string Type;
  double LogProb = 0;
};
struct ElevenLabsMessage {
  std::string MessageType;
  std::string Text;
  std::vector<ElevenLabsWord> Words;
  std::string Error;
  static core::Result<ElevenLabsMessage> decode(std::string_view text);
};

// An utterance (without its Seq) from a committed transcript, or nothing when the transcript
// has no text, no words of type "word", or arrived before any audio (epoch 0).
std::optional<Utterance> utteranceFrom(const ElevenLabsMessage& m, int64_t epoch);

// Where the speech-to-text service is: "wss://HOST[:PORT]", or "ws://HOST[:PORT]" only to a
// loopback address (localhost, 127.0.0.0/8, ::1), since the API key travels in the upgrade.
struct ServiceEndpoint {
  bool tls = true;
  std::string host;  // an IPv6 literal without its brackets
  std::string port;
};
core::Result<ServiceEndpoint> serviceEndpoint(std::string_view url);

// The query of the realtime endpoint, keys in alphabetical order.
std::string sttQuery(const std::string& language);

class Engine {
 public:
  explicit Engine(Options opts);
  ~Engine();

  // Runs capture, transcription and delivery until ctx ends or a task fails; no error when the
  // run ended by cancellation.
  core::Status Run(const core::Context& ctx);

  const std::string& Session() const { return session_; }
  const Options& options() const { return opts_; }
  scribe::Pusher& Pusher() { return *pusher_; }

  // The tasks and their steps (exposed for tests).
  core::Status capture(const core::Context& ctx, Queue<Chunk>& chunks);
  core::Status transcribe(const core::Context& ctx, Queue<Chunk>& chunks, Queue<Utterance>& out);
  core::Status sttSession(const core::Context& ctx, Queue<Chunk>& chunks, Queue<Utterance>& out,
                          int64_t& seq);
  core::Status deliver(const core::Context& ctx, Queue<Utterance>& in);
  void pushBatch(const core::Context& ctx, const std::string& session,
                 const std::vector<Utterance>& utterances);
  void spool(const std::string& session, const std::vector<Utterance>& utterances,
             const core::Error& cause);

 private:
  // Merges a change into the reported state and reports it.
  void report(std::optional<bool> capturing, std::optional<std::string> stt);
  void reportError(const std::string& stage, const core::Error& err);
  std::string mask(std::string text) const;

  Options opts_;
  std::string session_;
  std::unique_ptr<scribe::Pusher> pusher_;
  std::mutex stateMu_;
  State state_;
};

}  // namespace scribe
