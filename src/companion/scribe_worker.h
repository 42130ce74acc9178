// The transcription worker: runs the transcription engine on a copy of the live configuration
// when voice capture is armed, and otherwise a task that only empties the speech outbox. It keeps
// what the engine's hooks report (state, problem, last error, the transcript tail, the stored
// count) and emits the scribe events. Its state sits behind its own mutex, which is never held
// across input/output, waits or event emission.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/task.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "scribe/audio.h"
#include "scribe/engine.h"

namespace companion {

class Companion;

// The transcript tail keeps this many lines, newest first.
inline constexpr size_t kScribeTailMax = 20;
// A disarmed worker retries the speech outbox this often.
inline constexpr std::chrono::seconds kScribeOutboxEvery{60};

// The payload of scribe:status and the result of ScribeService.Status.
struct ScribeStatus {
  bool Armed = false;
  bool Running = false;
  bool Capturing = false;
  std::string STT;
  std::string Device;
  int64_t Stored = 0;
  int64_t Pending = 0;
  std::string Problem;
  std::string LastError;
  core::Json toJson() const;
};

// One line of the transcript tail; also the payload of scribe:line.
struct ScribeLine {
  core::TimePoint At = core::kZeroTime;
  std::string Body;
  core::Json toJson() const;
};

class ScribeWorker : public Worker {
 public:
  // `c` gives the configuration and the event sink; it outlives the worker.
  explicit ScribeWorker(Companion& c);
  ~ScribeWorker();  // stops whatever runs and waits for it
  ScribeWorker(const ScribeWorker&) = delete;
  ScribeWorker& operator=(const ScribeWorker&) = delete;

  // The platform's microphone layer and the speech-to-text service's base address (empty: the
  // service's own host). Set before the first start.
  void setAudio(scribe::AudioInput audio);
  void setServiceURL(std::string url);

  // (Re)starts the voice module from the live configuration: the engine when armed, the
  // outbox-only task otherwise. What runs is stopped and waited for first.
  void start() override;
  // Stops what runs and waits for it (an engine's final commit and delivery included).
  void stop() override;

  ScribeStatus status();
  void emitStatus();                // scribe:status with status(); outside every lock
  std::vector<ScribeLine> lines();  // newest first
  core::Result<std::vector<scribe::Device>> devices();
  // Saves ScribeArmed = on and restarts. The status comes back either way: after a failed save,
  // which changes nothing, it is the unchanged one beside the save's error.
  struct ArmResult {
    ScribeStatus Status;
    core::Status Saved;
  };
  ArmResult arm(bool on);

  // ---- the engine's hooks (any thread): update the state under the lock, then emit ----
  void onUtterance(const scribe::Utterance& u);

 private:
  RestartableTask::Body prepare();  // the engine or the outbox retry, from the live configuration
  std::function<void()> stopping();
  scribe::Hooks hooks(std::vector<std::string> secrets);

  Companion& c_;

  std::mutex mu_;  // guards everything below
  scribe::AudioInput audio_;
  std::string serviceURL_;
  std::shared_ptr<scribe::Engine> engine_;
  std::optional<scribe::State> state_;
  std::string problem_;
  std::string lastErr_;
  std::deque<ScribeLine> lines_;  // newest first
  int64_t stored_ = 0;            // newly stored lines since the process started

  // What runs; declared last, so that it ends before the state it reports to goes.
  RestartableTask task_{{[this] { return prepare(); }, [this] { return stopping(); }}};
};

}  // namespace companion
