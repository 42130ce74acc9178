// The coordinator: the live configuration, the shell handle, and the state of every worker.
// One mutex (`mu`) guards every field below it; it is never held across input/output, waits,
// saves, network requests, dialogs or event emission. Glue for each worker lives in its own
// file (tracker_glue.cpp, …) as members of this record.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/app.h"
#include "companion/task.h"
#include "config/config.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tracker {
class Engine;
struct MatchDecoded;
struct Heartbeat;
}  // namespace tracker

namespace companion {

// One row of the match list; also the payload of tracker:match.
struct MatchSummary {
  std::string ReplayID;
  core::TimePoint StartedAt = core::kZeroTime;
  std::string Mode;
  int64_t Placing = 0;
  int64_t Lobby = 0;
  int64_t Kills = 0;
  std::string Delivery;  // "decoded", then "pushed", "spooled" or "rejected"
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
  core::Json toJson() const;
};

// The pairing in progress (device-code flow).
struct PairingState {
  std::string Server;  // base URL the pairing was started against
  std::string Code;
  std::string Secret;  // never logged or shown
  core::TimePoint ExpiresAt = core::kZeroTime;
};

struct Companion {
  explicit Companion(config::Config cfg);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // ---- shell ----
  // Set once, when the shell exists, before any worker starts.
  App* app = nullptr;
  // Emits to the UI when a shell is set. Must be called outside `mu`.
  void emit(std::string_view event, const core::Json& payload);

  // ---- configuration ----
  // A copy of the live configuration (takes `mu`).
  config::Config configCopy();
  // The setting-change sequence: copy under `mu`, let `change` edit the copy, save it outside
  // the mutex, store it back only after a successful save. Writers are serialised by
  // `configWriteMu` from copy to store-back, so overlapping changes never lose each other's
  // edits. A failing `change` or save leaves everything as it was. Returns the stored copy.
  core::Result<config::Config> updateConfig(
      const std::function<core::Status(config::Config&)>& change);

  // ---- tracker glue (tracker_glue.cpp) ----
  void start();  // (re)start the tracker from the live configuration
  void stop();   // stop the tracker and wait for its task
  TrackerStatus status();
  void emitStatus();
  void onDecoded(const tracker::MatchDecoded& m);
  void onHeartbeat(const tracker::Heartbeat& h);
  void setDelivery(const std::string& replayID, const std::string& state);
  void setDeliveryByFile(const std::string& fileName, const std::string& state);

  // ---- state, guarded by mu ----
  std::mutex mu;
  config::Config cfg;
  std::shared_ptr<tracker::Engine> engine;
  std::unique_ptr<Task> trackerTask;  // the tracker's cancellation handle and completion signal
  core::TimePoint beat = core::kZeroTime;
  std::string problem;
  std::vector<MatchSummary> matches;  // newest first
  std::map<std::string, std::string> owners;
  std::optional<PairingState> pairing;
  std::string calibrating;

  // Serialises writers of the configuration (never held together with `mu` the other way
  // round: take configWriteMu first, then mu briefly).
  std::mutex configWriteMu;
  // Serialises restarts of the tracker, so two overlapping restarts never leave two engines.
  std::recursive_mutex trackerRestartMu;
};

// Takes a worker's task out of the record under `mu`, then cancels it and waits outside it.
void stopTask(Companion& c, std::unique_ptr<Task> Companion::*field);

}  // namespace companion
