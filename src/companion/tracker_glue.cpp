// The tracker glue: starts and stops the tracker engine from the live configuration, turns its
// hooks into coordinator state (status, match list, owners) and emits the tracker events.
#include "companion/companion.h"
#include "core/log.h"
#include "serverapi/serverapi.h"
#include "tracker/engine.h"

namespace companion {

// Replaces the tracker: the old task has ended before the new engine is built from a copy of the
// configuration. Engine and task are stored under mu, but the task is run after mu is released,
// since its steps and the hooks take mu themselves.
void Companion::start() {
  std::lock_guard restart(trackerRestartMu);
  stop();

  Task* task = nullptr;
  {
    std::lock_guard lk(mu);
    config::Config copy = cfg;
    std::string dir = copy.demosDirOrDefault();
    auto outbox = config::outboxDir(copy);
    if (!outbox) {
      // No status event goes out on this path; the reason is found by asking status().
      problem = "no config directory: " + outbox.error().text();
      return;
    }
    // The error hook keeps its own copy, so it masks the token this engine was started with even
    // if the configuration changes later.
    std::string token = copy.HookToken;
    tracker::Options o;
    o.Dir = dir;
    o.Decode.OodleDLL = copy.OodleDLL;
    o.Decode.AccountID = copy.AccountID;
    o.Decode.ResolveNames = false;
    o.ServerURL = copy.ServerURL;
    o.Token = token;
    o.Outbox = *outbox;
    o.Hooks.Decoded = [this](const tracker::MatchDecoded& m) { onDecoded(m); };
    o.Hooks.Pushed = [this](const std::string& id) { setDelivery(id, "pushed"); };
    o.Hooks.Spooled = [this](const std::string& id, const core::Error&) {
      setDelivery(id, "spooled");
    };
    // This hook hands over an outbox file name where the others give a replay id, hence the
    // separate setter.
    o.Hooks.Rejected = [this](const std::string& file, int, const std::string&) {
      setDeliveryByFile(file, "rejected");
    };
    // A flush can change the pending and rejected counts, which status() reads afresh.
    o.Hooks.Flushed = [this](int, int) { emitStatus(); };
    o.Hooks.Heartbeat = [this](const tracker::Heartbeat& h) { onHeartbeat(h); };
    o.Hooks.Error = [this, token](const std::string& stage, const std::string& replay,
                                  const core::Error& err) {
      core::Json payload = core::Json::object();
      payload["stage"] = stage;
      payload["replay"] = replay;
      // Texts from the engine are masked already; this keeps the token out of the UI even if a
      // new error path forgets to.
      payload["err"] = serverapi::Mask(err.text(), {token});
      emit("tracker:error", payload);
    };
    // Creating the engine does no input or output, so it may happen under the mutex.
    std::shared_ptr<tracker::Engine> eng = tracker::New(std::move(o));
    engine = eng;
    // The lambda shares ownership of the engine, so the engine lives as long as the task even
    // after stop() has reset the member.
    trackerTask = std::make_unique<Task>([this, eng](const core::Context& ctx) {
      // A failed run records its problem but leaves engine set, so status() goes on reporting
      // Running as true until stop().
      if (auto st = eng->Run(ctx); !st) {
        core::log::error("tracker stopped", {{"err", st.error()}});
        std::lock_guard lk(mu);
        problem = st.error().text();
      }
      emitStatus();
    });
    // Cleared before the task runs; doing it afterwards could wipe out a problem the new task had
    // just recorded.
    problem.clear();
    task = trackerTask.get();
  }
  // Restarts are serialised by trackerRestartMu, so the task is still the one just stored.
  task->run();
  emitStatus();
}

// Takes the task out under mu and waits for it outside, because its last steps lock mu to store a
// problem and build the status. The recorded problem is kept, so it can still be read after a
// stop.
void Companion::stop() {
  std::lock_guard restart(trackerRestartMu);
  std::unique_ptr<Task> task;
  {
    std::lock_guard lk(mu);
    task = std::move(trackerTask);
    engine.reset();
  }
  if (!task) return;
  task->cancel();
  task->wait();
}

// Copies the shared fields under mu and asks the engine for its counts after releasing it. The
// local shared_ptr keeps the engine alive if stop() resets the member in between. Without an
// engine the counts are not filled in.
TrackerStatus Companion::status() {
  TrackerStatus s;
  std::shared_ptr<tracker::Engine> eng;
  {
    std::lock_guard lk(mu);
    eng = engine;
    s.Running = eng != nullptr;
    s.Dir = cfg.demosDirOrDefault();
    s.PushEnabled = !cfg.ServerURL.empty() && !cfg.HookToken.empty();
    s.LastBeat = beat;
    s.Problem = problem;
  }
  if (eng) {
    auto [pending, rejected] = eng->OutboxCounts();
    s.Pending = pending;
    s.Rejected = rejected;
  }
  return s;
}

void Companion::emitStatus() {
  emit("tracker:status", status().toJson());
}

void Companion::onDecoded(const tracker::MatchDecoded& m) {
  MatchSummary row;
  row.ReplayID = m.ReplayID;
  row.StartedAt = m.Doc.StartedAt;
  row.Mode = m.Doc.Mode;
  row.Placing = m.Doc.Placing.Position;
  row.Lobby = m.Doc.Placing.TotalPlayers;
  row.Kills = m.Doc.Stats.Eliminations;
  row.Delivery = "decoded";
  {
    std::lock_guard lk(mu);
    matches.insert(matches.begin(), row);
    // A known name is never replaced by an empty one. For one account, the names "", "Named", ""
    // in turn leave "Named": the first adds an empty entry, the second overwrites it, and
    // try_emplace ignores the third.
    const auto& owner = m.Doc.Owner;
    if (!owner.AccountID.empty()) {
      if (!owner.Name.empty())
        owners[owner.AccountID] = owner.Name;
      else
        owners.try_emplace(owner.AccountID, "");
    }
  }
  emit("tracker:match", row.toJson());
}

void Companion::onHeartbeat(const tracker::Heartbeat& h) {
  {
    std::lock_guard lk(mu);
    beat = h.At;
  }
  emitStatus();
}

// Updates the first row with this id. An id with no row, such as an outbox item from an earlier
// run, still gets its delivery event. The events go out after the lock is released, because
// emitStatus() takes mu again through status().
void Companion::setDelivery(const std::string& replayID, const std::string& state) {
  {
    std::lock_guard lk(mu);
    for (auto& row : matches) {
      if (row.ReplayID == replayID) {
        row.Delivery = state;
        break;
      }
    }
  }
  core::Json payload = core::Json::object();
  payload["replay_id"] = replayID;
  payload["state"] = state;
  emit("tracker:delivery", payload);
  emitStatus();
}

void Companion::setDeliveryByFile(const std::string& fileName, const std::string& state) {
  std::string id = fileName;
  // "B.json" has 6 characters and is cut to 1, giving "B". A name without the suffix is used as it
  // is.
  if (id.size() > 4 && id.ends_with(".json")) id.resize(id.size() - 5);
  setDelivery(id, state);
}

}  // namespace companion
