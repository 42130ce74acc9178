#include "companion/tracker_worker.h"

#include "companion/companion.h"
#include "core/log.h"
#include "serverapi/serverapi.h"
#include "tracker/engine.h"

namespace companion {

core::Json MatchSummary::toJson() const {
  core::Json j = core::Json::object();
  j["replay_id"] = ReplayID;
  j["started_at"] = core::formatRFC3339(StartedAt);
  j["mode"] = Mode;
  j["placing"] = Placing;
  j["lobby"] = Lobby;
  j["kills"] = Kills;
  j["delivery"] = Delivery;
  return j;
}

core::Json TrackerStatus::toJson() const {
  core::Json j = core::Json::object();
  j["running"] = Running;
  j["dir"] = Dir;
  j["push_enabled"] = PushEnabled;
  j["last_beat"] = core::formatRFC3339(LastBeat);
  j["pending"] = Pending;
  j["rejected"] = Rejected;
  j["problem"] = Problem;
  return j;
}

TrackerWorker::TrackerWorker(Companion& c) : c_(c) {}

TrackerWorker::~TrackerWorker() {
  stop();
}

void TrackerWorker::start() {
  std::lock_guard run(runMu_);
  stopRunning();

  config::Config cfg = c_.configCopy();
  auto outbox = config::outboxDir(cfg);
  if (!outbox) {
    std::lock_guard lk(mu_);
    problem_ = "no config directory: " + outbox.error().text();
    return;
  }
  std::string token = cfg.HookToken;
  tracker::Options o;
  o.Dir = cfg.demosDirOrDefault();
  o.Decode.OodleDLL = cfg.OodleDLL;
  o.Decode.AccountID = cfg.AccountID;
  o.Decode.ResolveNames = false;
  o.ServerURL = cfg.ServerURL;
  o.Token = token;
  o.Outbox = *outbox;
  o.Hooks.Decoded = [this](const tracker::MatchDecoded& m) { onDecoded(m); };
  o.Hooks.Pushed = [this](const std::string& id) { setDelivery(id, "pushed"); };
  o.Hooks.Spooled = [this](const std::string& id, const core::Error&) {
    setDelivery(id, "spooled");
  };
  o.Hooks.Rejected = [this](const std::string& file, int, const std::string&) {
    setDeliveryByFile(file, "rejected");
  };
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
    c_.emit("tracker:error", payload);
  };

  std::shared_ptr<tracker::Engine> eng = tracker::New(std::move(o));
  Task* task = nullptr;
  {
    std::lock_guard lk(mu_);
    engine_ = eng;
    task_ = std::make_unique<Task>([this, eng](const core::Context& ctx) {
      if (auto st = eng->Run(ctx); !st) {
        core::log::error("tracker stopped", {{"err", st.error()}});
        std::lock_guard lk(mu_);
        problem_ = st.error().text();
      }
      emitStatus();
    });
    problem_.clear();
    task = task_.get();
  }
  // runMu_ keeps every other start and stop out, so the task is still the one just stored.
  task->run();
  emitStatus();
}

void TrackerWorker::stop() {
  std::lock_guard run(runMu_);
  stopRunning();
}

void TrackerWorker::stopRunning() {
  {
    std::lock_guard lk(mu_);
    engine_.reset();
  }
  // The task's last steps take mu_, so it is waited for outside it.
  stopTask(mu_, task_);
}

TrackerStatus TrackerWorker::status() {
  config::Config cfg = c_.configCopy();
  TrackerStatus s;
  s.Dir = cfg.demosDirOrDefault();
  s.PushEnabled = !cfg.ServerURL.empty() && !cfg.HookToken.empty();
  std::shared_ptr<tracker::Engine> eng;
  {
    std::lock_guard lk(mu_);
    eng = engine_;
    s.Running = eng != nullptr;
    s.LastBeat = beat_;
    s.Problem = problem_;
  }
  if (eng) {
    auto [pending, rejected] = eng->OutboxCounts();
    s.Pending = pending;
    s.Rejected = rejected;
  }
  return s;
}

void TrackerWorker::emitStatus() {
  c_.emit("tracker:status", status().toJson());
}

std::vector<MatchSummary> TrackerWorker::matches() {
  std::lock_guard lk(mu_);
  return matches_;
}

std::map<std::string, std::string> TrackerWorker::owners() {
  std::lock_guard lk(mu_);
  return owners_;
}

std::shared_ptr<tracker::Engine> TrackerWorker::engine() {
  std::lock_guard lk(mu_);
  return engine_;
}

core::Result<FlushCounts> TrackerWorker::flush(const core::Context& ctx) {
  std::shared_ptr<tracker::Engine> eng = engine();
  if (!eng) return core::fail("tracker is not running");
  if (!eng->Pusher().Enabled())
    return core::fail("delivery is off — set the server URL and tracker token first");
  auto [sent, failed] = eng->Pusher().Flush(ctx);
  emitStatus();
  return FlushCounts{sent, failed};
}

bool TrackerWorker::watching(core::TimePoint now) {
  std::lock_guard lk(mu_);
  if (!engine_ || core::isZero(beat_)) return false;
  return now - beat_ < kBeatFresh;
}

void TrackerWorker::onDecoded(const tracker::MatchDecoded& m) {
  MatchSummary row;
  row.ReplayID = m.ReplayID;
  row.StartedAt = m.Doc.StartedAt;
  row.Mode = m.Doc.Mode;
  row.Placing = m.Doc.Placing.Position;
  row.Lobby = m.Doc.Placing.TotalPlayers;
  row.Kills = m.Doc.Stats.Eliminations;
  row.Delivery = "decoded";
  {
    std::lock_guard lk(mu_);
    matches_.insert(matches_.begin(), row);
    const auto& owner = m.Doc.Owner;
    if (!owner.AccountID.empty()) {
      if (!owner.Name.empty())
        owners_[owner.AccountID] = owner.Name;
      else
        owners_.try_emplace(owner.AccountID, "");
    }
  }
  c_.emit("tracker:match", row.toJson());
}

void TrackerWorker::onHeartbeat(const tracker::Heartbeat& h) {
  {
    std::lock_guard lk(mu_);
    beat_ = h.At;
  }
  emitStatus();
}

void TrackerWorker::setDelivery(const std::string& replayID, const std::string& state) {
  {
    std::lock_guard lk(mu_);
    for (auto& row : matches_) {
      if (row.ReplayID == replayID) {
        row.Delivery = state;
        break;
      }
    }
  }
  core::Json payload = core::Json::object();
  payload["replay_id"] = replayID;
  payload["state"] = state;
  c_.emit("tracker:delivery", payload);
  emitStatus();
}

void TrackerWorker::setDeliveryByFile(const std::string& fileName, const std::string& state) {
  std::string id = fileName;
  if (id.size() > 4 && id.ends_with(".json")) id.resize(id.size() - 5);
  setDelivery(id, state);
}

}  // namespace companion
