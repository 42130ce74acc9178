// The coordinator: the live configuration, the shell handle and the workers. Each worker owns
// its state behind its own lock (tracker_worker.h, …); the coordinator starts, stops and
// restarts them in a fixed order. See README.md for how a worker is added.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "companion/app.h"
#include "companion/camera_worker.h"
#include "companion/extsync_worker.h"
#include "companion/pubg_worker.h"
#include "companion/scribe_worker.h"
#include "companion/tracker_worker.h"
#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace companion {

class Companion {
 public:
  explicit Companion(config::Config cfg);
  ~Companion();  // the workers stop before the rest goes
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // ---- shell ----
  // Set once the shell exists, before any worker starts; cleared before the shell goes.
  void setApp(App* app) { app_.store(app); }
  App* app() const { return app_.load(); }
  // Emits to the UI when a shell is set. Never call it while holding a lock.
  void emit(std::string_view event, const core::Json& payload);

  // ---- configuration ----
  // A copy of the live configuration.
  config::Config configCopy() const;
  // The setting-change sequence: copy, let `change` edit the copy, save it, store it back only
  // after a successful save. Writers are serialised from copy to store-back, so overlapping
  // changes never lose each other's edits. A failing `change` or save leaves everything as it
  // was. Returns the stored copy.
  core::Result<config::Config> updateConfig(
      const std::function<core::Status(config::Config&)>& change);
  // Why the configuration file could not be used at start (and where it was kept); shown until
  // the next successful save. Empty when it was fine.
  void setConfigProblem(std::string problem);
  std::string configProblem() const;

  // ---- workers ----
  TrackerWorker& tracker() { return tracker_; }
  ScribeWorker& scribe() { return scribe_; }
  PubgWorker& pubg() { return pubg_; }
  ExtSyncWorker& extSync() { return extSync_; }
  CameraWorker& camera() { return camera_; }

  // At start-up, the workers of the list below in its order.
  void startWorkers();
  // At shutdown: a running calibration ends first, then the listed workers stop in reverse
  // order (the extension sync is only cancelled, the others are waited for).
  void stopWorkers();
  // After a settings save or a pairing approval: the listed workers that read the configuration
  // are stopped and started again on the new one, in the list's order.
  void restartWorkers();

 private:
  std::atomic<App*> app_{nullptr};

  mutable std::mutex cfgMu_;  // guards cfg_; held only to copy or store it
  config::Config cfg_;
  std::string configProblem_;  // guarded by cfgMu_
  // Serialises writers of the configuration from copy to store-back (taken before cfgMu_).
  std::mutex configWriteMu_;

  // The workers, declared last so they end before the configuration and the shell handle.
  TrackerWorker tracker_{*this};
  ScribeWorker scribe_{*this};
  PubgWorker pubg_{*this};
  ExtSyncWorker extSync_{*this};
  // No task of its own; declared last so that a running calibration ends first.
  CameraWorker camera_{*this};

  // The workers with a task of their own, in start order.
  struct Listed {
    std::string_view name;
    Worker* worker;
    bool restartOnConfig;  // started again on a new configuration
    bool awaited;          // its stop waits for its task to end
  };
  const std::array<Listed, 4> workers_{{
      {"tracker", &tracker_, true, true},
      {"scribe", &scribe_, true, true},
      {"pubg", &pubg_, true, true},
      {"extsync", &extSync_, false, false},
  }};
};

}  // namespace companion
