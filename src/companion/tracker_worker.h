// The tracker worker: runs the tracker engine on a copy of the live configuration, keeps what
// the engine's hooks report (the match list, the owners seen, the heartbeat, the problem) and
// emits the tracker events. Its state sits behind its own mutex, which is never held across
// input/output, waits or event emission.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/task.h"
#include "core/error.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/timefmt.h"

#include "tracker/engine.h"

namespace companion {

class Companion;

// One row of the match list (one per replay); also the payload of tracker:match.
struct MatchSummary {
  std::string ReplayID;
  core::TimePoint StartedAt = core::kZeroTime;
  std::string Mode;
  int64_t Placing = 0;
  int64_t Lobby = 0;
  int64_t Kills = 0;
  std::string Delivery;               // "decoded", then "pushed", "spooled" or "rejected"; "failed"
  std::string File;                   // the replay file in the demos folder
  std::vector<std::string> Warnings;  // what the decode noticed but got past
  std::string Problem;                // why a "failed" replay could not be decoded
  // Why the document has no route (no decompressor, one that cannot be loaded); the warnings
  // that only follow from it are not repeated in Warnings.
  std::string RouteMissing;
  std::string Path;  // the replay file's path, for decoding its detail again (not sent)
  core::Json toJson() const;
};

// The payload of tracker:status and the result of TrackerService.Status.
struct TrackerStatus {
  bool Running = false;
  std::string Dir;
  bool PushEnabled = false;
  core::TimePoint LastBeat = core::kZeroTime;
  int64_t Pending = 0;
  int64_t Rejected = 0;
  std::string Problem;
  // The replay folder does not exist (yet): a state the tracker leaves by itself once the
  // folder appears; Problem says so in words.
  bool DirMissing = false;
  // The server refused the tracker credential on the last delivery (cleared by a delivered
  // match or a restart on another credential).
  std::string DeliveryProblem;
  // The last post failed (server unreachable, 5xx, 429): the match waits in the outbox. Cleared
  // by the next match that reaches the server.
  std::string DeliveryFailing;
  core::Json toJson() const;
};

// The outcome of an outbox flush on demand.
struct FlushCounts {
  int sent = 0;
  int failed = 0;       // rejected ones included
  int rejected = 0;     // of the failed: refused for good and set aside during this flush
  int64_t waiting = 0;  // still in the outbox afterwards
};

// A heartbeat younger than this means the tracker is watching (the tray icon's teal).
inline constexpr std::chrono::seconds kBeatFresh{15};

class TrackerWorker : public Worker {
 public:
  // `c` gives the configuration and the event sink; it outlives the worker.
  explicit TrackerWorker(Companion& c);
  ~TrackerWorker();  // stops the engine and waits for its task
  TrackerWorker(const TrackerWorker&) = delete;
  TrackerWorker& operator=(const TrackerWorker&) = delete;

  // (Re)starts the engine from the live configuration: a running one is stopped and waited for
  // first, so two engines never watch the folder at once.
  void start() override;
  // Stops the engine and waits for its task; the problem it reported is kept.
  void stop() override;

  TrackerStatus status();
  void emitStatus();                            // tracker:status with status(); outside every lock
  std::vector<MatchSummary> matches();          // newest first
  std::map<std::string, std::string> owners();  // account ID → name (may be empty)
  // The replay file of a decoded match of this run, for its detail.
  core::Result<std::string> replayPath(const std::string& replayID);
  // Sends the outbox now and emits the status afterwards; ends early when ctx does.
  core::Result<FlushCounts> flush(const core::Context& ctx = core::Context::background());
  // An engine runs and its last heartbeat is younger than kBeatFresh at `now`. The shell's tray
  // is told whenever this changes (the icon starts idle): on a heartbeat, once heartbeats are
  // kBeatFresh old, and when the engine stops.
  bool watching(core::TimePoint now = std::chrono::system_clock::now());
  // The running engine; null when stopped.
  std::shared_ptr<tracker::Engine> engine();

  // ---- the engine's hooks (any thread): update the state under the lock, then emit ----
  void onDecoded(const tracker::MatchDecoded& m);
  void onHeartbeat(const tracker::Heartbeat& h);
  void setDelivery(const std::string& replayID, const std::string& state);
  void setDeliveryByFile(const std::string& fileName, const std::string& state);
  void onDecodeFailed(const std::string& file, const core::Error& err);
  void onRefused(int status, const std::string& body);
  void onSpooled(const std::string& replayID, const core::Error& err);
  void onFlushed(int sent, int failed);
  // A poll could not read the replay folder; the heartbeat of that poll keeps the problem.
  void onReadDirFailed(const std::string& dir, const core::Error& err);

 private:
  RestartableTask::Body prepare();  // the next engine and its task, from the live configuration
  std::function<void()> stopping();
  // While an engine runs: shows the tray's state at every heartbeat and once heartbeats are
  // stale. The only caller of the tray while an engine runs, so the shell sees every change
  // in order.
  void watchBeats(const core::Context& ctx, core::Queue<int>& beats);
  // Tells the tray when watching() changed since it was last told; returns when it may change
  // next without a heartbeat.
  core::Clock::time_point showWatching();
  bool watchingLocked(core::TimePoint now) const;  // watching() with mu_ held

  Companion& c_;

  std::mutex mu_;  // guards everything below
  std::shared_ptr<tracker::Engine> engine_;
  core::TimePoint beat_ = core::kZeroTime;
  std::shared_ptr<core::Queue<int>> beats_;  // wakes watchBeats; capacity one
  bool trayWatching_ = false;                // what the tray was told last
  std::string problem_;
  std::string dir_;                              // the folder the engine watches
  core::TimePoint startedAt_ = core::kZeroTime;  // when the engine was started
  bool dirMissing_ = false;
  bool readDirFailed_ = false;         // since the last heartbeat
  std::vector<MatchSummary> matches_;  // newest first
  std::map<std::string, std::string> owners_;
  std::string deliveryProblem_;
  std::string deliveryFailing_;
  // What earlier engines of this process had handled, per folder, server and token, for the
  // next one on the same three: a restart (a settings save, a pairing, a credential cleared and
  // put back) sends nothing again that was handled already.
  std::map<std::string, std::map<std::string, tracker::FileMark>> carried_;
  std::string runningKey_;

  // The engine's task; declared last, so that it ends before the state it reports to goes.
  RestartableTask task_{{[this] { return prepare(); }, [this] { return stopping(); }}};
};

}  // namespace companion
