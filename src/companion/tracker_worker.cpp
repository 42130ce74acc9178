#include "companion/tracker_worker.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "companion/companion.h"
#include "companion/match_detail.h"
#include "core/files.h"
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
  // Only when there is something to say, so the usual row keeps its plain shape.
  if (!Warnings.empty()) j["warnings"] = Warnings;
  if (!RouteMissing.empty()) j["route_missing"] = RouteMissing;
  if (!Problem.empty()) j["problem"] = Problem;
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
  j["dir_missing"] = DirMissing;
  if (!DeliveryProblem.empty()) j["delivery_problem"] = DeliveryProblem;
  if (!DeliveryFailing.empty()) j["delivery_failing"] = DeliveryFailing;
  return j;
}

namespace {

bool folderMissing(const core::Error& err) {
  return core::errnoOf(err) == ENOENT;
}

// What the status says about a replay folder the tracker cannot read.
std::string folderProblem(const std::string& dir, const core::Error& err) {
  if (folderMissing(err))
    return fmt::format("replay folder {} does not exist — watching starts when it appears", dir);
  return err.text();
}

}  // namespace

TrackerWorker::TrackerWorker(Companion& c) : c_(c) {}

TrackerWorker::~TrackerWorker() {
  stop();
}

void TrackerWorker::start() {
  if (task_.restart()) emitStatus();
}

RestartableTask::Body TrackerWorker::prepare() {
  config::Config cfg = c_.configCopy();
  auto outbox = config::outboxDir(cfg);
  if (!outbox) {
    std::lock_guard lk(mu_);
    problem_ = "no config directory: " + outbox.error().text();
    return {};
  }
  std::string token = cfg.HookToken;
  tracker::Options o;
  o.Dir = cfg.demosDirOrDefault();
  // The marks an earlier engine left count only for the same folder, server and token: a new
  // credential or server gets every replay again.
  std::string key = o.Dir + "\n" + cfg.ServerURL + "\n" + token;
  o.Decode.OodleDLL = cfg.OodleDLL;
  o.Decode.AccountID = cfg.AccountID;
  o.Decode.ResolveNames = false;
  o.ServerURL = cfg.ServerURL;
  o.Token = token;
  o.Outbox = *outbox;
  // What was delivered survives a restart of the companion (outboxDir found the folder).
  if (auto dir = config::configDir()) o.StateFile = core::joinPath(*dir, "delivered.json");
  o.Hooks.Decoded = [this](const tracker::MatchDecoded& m) { onDecoded(m); };
  o.Hooks.Pushed = [this](const std::string& id) { setDelivery(id, "pushed"); };
  o.Hooks.Spooled = [this, token](const std::string& id, const core::Error& err) {
    onSpooled(id, core::Error(serverapi::Mask(err.text(), {token})));
  };
  o.Hooks.Rejected = [this](const std::string& file, int, const std::string&) {
    setDeliveryByFile(file, "rejected");
  };
  o.Hooks.Flushed = [this](int sent, int failed) { onFlushed(sent, failed); };
  o.Hooks.Refused = [this](int status, const std::string& body) { onRefused(status, body); };
  o.Hooks.DecodeFailed = [this](const std::string& file, const core::Error& err) {
    onDecodeFailed(file, err);
  };
  o.Hooks.Heartbeat = [this](const tracker::Heartbeat& h) { onHeartbeat(h); };
  o.Hooks.Error = [this, token, dir = o.Dir](const std::string& stage, const std::string& replay,
                                             const core::Error& err) {
    if (stage == "read dir") onReadDirFailed(dir, err);
    // A file whose header cannot be read (not a replay, a format this build does not know) is
    // as lost as a failed decode: it gets its row with the reason, not only a log line.
    if (stage == "header" && !replay.empty()) onDecodeFailed(replay, err);
    core::Json payload = core::Json::object();
    payload["stage"] = stage;
    payload["replay"] = replay;
    // Texts from the engine are masked already; this keeps the token out of the UI even if a
    // new error path forgets to.
    payload["err"] = serverapi::Mask(err.text(), {token});
    c_.emit("tracker:error", payload);
  };

  {
    std::lock_guard lk(mu_);
    if (auto it = carried_.find(key); it != carried_.end()) o.Processed = it->second;
    if (key != runningKey_) {
      deliveryProblem_.clear();
      deliveryFailing_.clear();
    }
    runningKey_ = key;
  }
  auto poll = o.Poll > std::chrono::milliseconds::zero() ? o.Poll : tracker::kWatchPoll;
  std::string dir = o.Dir;

  std::shared_ptr<tracker::Engine> eng = std::make_shared<tracker::Engine>(std::move(o));
  auto beats = std::make_shared<core::Queue<int>>(1);
  {
    std::lock_guard lk(mu_);
    engine_ = eng;
    beats_ = beats;
    problem_.clear();
    dir_ = dir;
    startedAt_ = std::chrono::system_clock::now();
    dirMissing_ = false;
    readDirFailed_ = false;
  }
  return [this, eng, poll, dir, beats](const core::Context& ctx) {
    Task tray([this, beats](const core::Context& c) { watchBeats(c, *beats); }, ctx);
    tray.run();
    // A folder that does not exist yet (the default one on a fresh machine) is tried again at
    // the poll's pace, so the tracker starts by itself once the game has made it. That is a
    // state to wait in, not a failure of the tracker.
    std::string logged;
    for (;;) {
      auto st = eng->Run(ctx);
      if (st || ctx.done()) break;
      bool missing = folderMissing(st.error());
      if (st.error().text() != logged) {
        if (missing)
          core::log::info("waiting for the replay folder", {{"dir", dir}});
        else
          core::log::error("tracker stopped", {{"err", st.error()}});
        logged = st.error().text();
      }
      {
        std::lock_guard lk(mu_);
        problem_ = folderProblem(dir, st.error());
        dirMissing_ = missing;
        beats->tryPut(1);  // a problem ends watching
      }
      emitStatus();
      if (!ctx.sleep(poll)) break;
    }
    emitStatus();
  };
}

void TrackerWorker::stop() {
  task_.stop();
}

std::function<void()> TrackerWorker::stopping() {
  std::shared_ptr<tracker::Engine> eng;
  {
    std::lock_guard lk(mu_);
    eng = std::move(engine_);
    beats_.reset();
  }
  return [this, eng] {
    if (eng) {
      auto marks = eng->ProcessedMarks();  // the task has ended: nothing else touches them
      std::lock_guard lk(mu_);
      carried_[runningKey_] = std::move(marks);
    }
    showWatching();  // idle now; the engine's tray watch has ended with its task
  };
}

void TrackerWorker::watchBeats(const core::Context& ctx, core::Queue<int>& beats) {
  for (;;) {
    auto next = showWatching();
    int beat = 0;
    if (beats.take(ctx, beat, next) == core::Queue<int>::Got::Done || ctx.done()) return;
  }
}

core::Clock::time_point TrackerWorker::showWatching() {
  auto now = std::chrono::system_clock::now();
  bool on = false, changed = false;
  core::TimePoint beat;
  {
    std::lock_guard lk(mu_);
    on = watchingLocked(now);
    changed = on != trayWatching_;
    trayWatching_ = on;
    beat = beat_;
  }
  if (changed)
    if (App* app = c_.app(); app != nullptr) app->setTrayWatching(on);
  // Idle, only a heartbeat changes it; watching, the last one going stale does too.
  auto wait = on ? std::chrono::duration_cast<core::Clock::duration>(beat + kBeatFresh - now)
                 : core::Clock::duration(std::chrono::hours(24));
  return core::Clock::now() + wait;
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
    s.DirMissing = dirMissing_;
    s.DeliveryProblem = deliveryProblem_;
    s.DeliveryFailing = deliveryFailing_;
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

core::Result<std::string> TrackerWorker::replayPath(const std::string& replayID) {
  std::lock_guard lk(mu_);
  for (const auto& row : matches_)
    if (row.ReplayID == replayID && row.Delivery != "failed" && !row.Path.empty()) return row.Path;
  return core::failf("no decoded match {} in this run", core::quote(replayID));
}

std::shared_ptr<tracker::Engine> TrackerWorker::engine() {
  std::lock_guard lk(mu_);
  return engine_;
}

core::Result<FlushCounts> TrackerWorker::flush(const core::Context& ctx) {
  std::shared_ptr<tracker::Engine> eng = engine();
  if (!eng) return core::fail("tracker is not running");
  if (!eng->Pusher().Enabled())
    return core::fail("delivery is off — set the server URL and tracker credential first");
  int64_t rejectedBefore = eng->OutboxCounts().second;
  auto [sent, failed] = eng->Flush(ctx);
  auto [waiting, rejectedAfter] = eng->OutboxCounts();
  emitStatus();
  return FlushCounts{sent, failed,
                     static_cast<int>(std::max<int64_t>(0, rejectedAfter - rejectedBefore)),
                     waiting};
}

bool TrackerWorker::watching(core::TimePoint now) {
  std::lock_guard lk(mu_);
  return watchingLocked(now);
}

bool TrackerWorker::watchingLocked(core::TimePoint now) const {
  // A heartbeat of an earlier engine says nothing about this one (which may not find its folder).
  if (!engine_ || core::isZero(beat_) || beat_ < startedAt_ || !problem_.empty()) return false;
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
  // A replay delivered by an earlier start comes back with its state; a new one is "decoded"
  // until its delivery hook says more.
  row.Delivery = m.Delivery.empty() ? "decoded" : m.Delivery;
  row.File = m.File;
  RouteNotes notes = splitRouteWarnings(m.Result.Warnings);
  row.Warnings = std::move(notes.warnings);
  row.RouteMissing = std::move(notes.routeMissing);
  {
    std::lock_guard lk(mu_);
    // One row per replay: a newer decode of the same replay (or of a file that failed before)
    // takes the place of the old row.
    std::erase_if(matches_, [&](const MatchSummary& r) {
      return (!row.ReplayID.empty() && r.ReplayID == row.ReplayID) ||
             (!row.File.empty() && r.File == row.File && r.Delivery == "failed");
    });
    if (!row.File.empty()) row.Path = core::joinPath(dir_, row.File);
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
    // Watching (again), unless this very poll could not read the folder.
    if (!readDirFailed_) {
      problem_.clear();
      dirMissing_ = false;
    }
    readDirFailed_ = false;
    if (beats_) beats_->tryPut(1);  // dropped when a wake-up is pending already
  }
  emitStatus();
}

void TrackerWorker::onDecodeFailed(const std::string& file, const core::Error& err) {
  MatchSummary row;
  row.ReplayID = file;  // no id could be read; the file names the row
  row.File = file;
  row.Delivery = "failed";
  row.Problem = err.text();
  {
    std::lock_guard lk(mu_);
    std::erase_if(matches_, [&](const MatchSummary& r) { return r.File == file; });
    matches_.insert(matches_.begin(), row);
  }
  c_.emit("tracker:match", row.toJson());
}

void TrackerWorker::onRefused(int status, const std::string& answer) {
  // The service answers {"error": "..."}; its text is what a person should read.
  std::string body = answer;
  if (auto j = core::parseJson(answer); j && j->is_object() && (*j)["error"].is_string())
    body = (*j)["error"].get<std::string>();
  {
    std::lock_guard lk(mu_);
    deliveryProblem_ = fmt::format(
        "the server refused the tracker credential ({}{}{}) — pair again "
        "in Settings",
        status, body.empty() ? "" : " ", body);
  }
  emitStatus();
}

void TrackerWorker::onReadDirFailed(const std::string& dir, const core::Error& err) {
  std::lock_guard lk(mu_);
  readDirFailed_ = true;
  problem_ = folderProblem(dir, err);
  dirMissing_ = folderMissing(err);
}

void TrackerWorker::onSpooled(const std::string& replayID, const core::Error& err) {
  {
    std::lock_guard lk(mu_);
    deliveryFailing_ = err.text();
  }
  setDelivery(replayID, "spooled");
}

void TrackerWorker::onFlushed(int, int failed) {
  // A retry that leaves matches in the outbox means the server still does not take them (those
  // it refused for good were set aside): the delivery is failing even when no new match came.
  std::shared_ptr<tracker::Engine> eng = engine();
  int64_t waiting = failed > 0 && eng ? eng->OutboxCounts().first : 0;
  if (waiting > 0) {
    std::lock_guard lk(mu_);
    if (deliveryFailing_.empty())
      deliveryFailing_ = fmt::format("the outbox retry left {} {} undelivered", waiting,
                                     waiting == 1 ? "match" : "matches");
  }
  emitStatus();
}

void TrackerWorker::setDelivery(const std::string& replayID, const std::string& state) {
  {
    std::lock_guard lk(mu_);
    if (state == "pushed") {  // the server takes matches (again) and the credential works
      deliveryProblem_.clear();
      deliveryFailing_.clear();
    }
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
