// The extension sync's schedule: one sync of the extension folder at start and then every hour,
// each against the server URL configured at that moment (the default server when none is).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/task.h"
#include "core/context.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace companion {

class Companion;

// The pace of the syncs, and the limit of one sync.
inline constexpr std::chrono::hours kExtSyncInterval{1};
inline constexpr std::chrono::seconds kExtSyncLimit{120};

// What the page shows of the extension folder (SettingsService.Extension, extension:status).
struct ExtensionState {
  std::string Version;                         // in the folder; empty when none is installed
  std::string Dir;                             // the folder Chrome loads it from
  core::TimePoint LastSync = core::kZeroTime;  // the end of the last sync
  std::string LastError;                       // of the last sync; empty when it went well
  core::Json toJson() const;
};

class ExtSyncWorker : public Worker {
 public:
  // `c` gives the configuration; it outlives the worker.
  explicit ExtSyncWorker(Companion& c);
  ExtSyncWorker(const ExtSyncWorker&) = delete;
  ExtSyncWorker& operator=(const ExtSyncWorker&) = delete;

  // Starts the schedule; a second call while it runs does nothing.
  void start() override;
  // Cancels the schedule without waiting: a sync in progress ends when its requests see the
  // cancellation. The worker's end waits for it.
  void stop() override;
  // One sync of the extension folder, logged: a warning on failure, a line when updated.
  void syncOnce(const core::Context& ctx);
  // The folder's state after the last sync (before the first: what the folder holds).
  ExtensionState state();

 private:
  RestartableTask::Body schedule();

  Companion& c_;
  std::mutex mu_;  // guards state_ (set once a sync has run)
  std::optional<ExtensionState> state_;
  RestartableTask task_{{[this] { return schedule(); }, {}}};
};

}  // namespace companion
