#include "companion/scribe_worker.h"

#include "companion/companion.h"
#include "config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "outbox/spool.h"
#include "scribe/delivery.h"
#include "serverapi/serverapi.h"

namespace companion {

namespace {

core::Result<std::string> speechFolder(const config::Config& cfg) {
  auto outbox = config::outboxDir(cfg);
  if (!outbox) return core::fail(outbox.error());
  return core::joinPath(*outbox, "speech");
}

}  // namespace

// Each field is written even when empty or zero, so a cleared problem reaches the UI as an empty
// string and not as a missing key.
core::Json ScribeStatus::toJson() const {
  core::Json j = core::Json::object();
  j["armed"] = Armed;
  j["running"] = Running;
  j["capturing"] = Capturing;
  j["stt"] = STT;
  j["device"] = Device;
  j["stored"] = Stored;
  j["pending"] = Pending;
  j["problem"] = Problem;
  j["last_error"] = LastError;
  return j;
}

core::Json ScribeLine::toJson() const {
  core::Json j = core::Json::object();
  j["at"] = core::formatRFC3339(At);
  j["body"] = Body;
  return j;
}

ScribeWorker::ScribeWorker(Companion& c) : c_(c) {}

ScribeWorker::~ScribeWorker() {
  stop();
}

void ScribeWorker::setAudio(scribe::AudioInput audio) {
  std::lock_guard lk(mu_);
  audio_ = std::move(audio);
}

void ScribeWorker::setServiceURL(std::string url) {
  std::lock_guard lk(mu_);
  serviceURL_ = std::move(url);
}

// The callbacks outlive this call, so the mask holds its own copy of the secrets.
scribe::Hooks ScribeWorker::hooks(std::vector<std::string> secrets) {
  // Texts from the engine are masked already; masking again keeps the key and the token out of
  // the log and the UI even if a new error path forgets to.
  auto mask = [secrets](const core::Error& e) { return serverapi::Mask(e.text(), secrets); };
  scribe::Hooks h;
  h.Level = [this](double level) { c_.emit("scribe:level", level); };
  h.Utterance = [this](const scribe::Utterance& u) { onUtterance(u); };
  // Only the first count is used, and it is added to the total: calls with 3 and then 2 raise
  // stored_ by 5.
  h.Delivered = [this](int64_t stored, int64_t, int64_t) {
    {
      std::lock_guard lk(mu_);
      stored_ += stored;
    }
    emitStatus();
  };
  h.Spooled = [this, mask](const core::Error& cause) {
    std::string text = mask(cause);
    core::log::warn("scribe: batch kept for retry", {{"err", text}});
    {
      std::lock_guard lk(mu_);
      lastErr_ = "push: " + text;
    }
    emitStatus();
  };
  h.State = [this](const scribe::State& s) {
    {
      std::lock_guard lk(mu_);
      state_ = s;
      // A connection makes the last error outdated, whichever stage it came from; other states
      // leave it standing.
      if (s.STT == "connected") lastErr_.clear();
    }
    emitStatus();
  };
  h.Error = [this, mask](const std::string& stage, const core::Error& err) {
    std::string text = mask(err);
    core::log::warn("scribe: " + stage, {{"err", text}});
    {
      std::lock_guard lk(mu_);
      lastErr_ = stage + ": " + text;
    }
    core::Json payload = core::Json::object();
    payload["stage"] = stage;
    payload["err"] = text;
    c_.emit("scribe:error", payload);
    emitStatus();
  };
  return h;
}

void ScribeWorker::start() {
  task_.restart();
  emitStatus();
}

RestartableTask::Body ScribeWorker::prepare() {
  config::Config cfg = c_.configCopy();
  auto speech = speechFolder(cfg);
  if (!speech) {
    std::lock_guard lk(mu_);
    problem_ = "no config directory: " + speech.error().text();
    return {};
  }

  if (cfg.ScribeArmed) {
    scribe::Options o;
    o.DeviceID = cfg.ScribeDeviceID;
    o.APIKey = cfg.STTAPIKey;
    o.ServerURL = cfg.ServerURL;
    o.Token = cfg.HookToken;
    o.Outbox = *speech;
    o.Hooks = hooks({cfg.STTAPIKey, cfg.HookToken});
    std::vector<std::string> secrets{cfg.STTAPIKey, cfg.HookToken};
    std::lock_guard lk(mu_);
    o.Audio = audio_;
    o.STTURL = serviceURL_;
    // Creating the engine does no input or output.
    std::shared_ptr<scribe::Engine> eng = std::make_shared<scribe::Engine>(std::move(o));
    engine_ = eng;
    problem_.clear();
    lastErr_.clear();
    return [this, eng, secrets](const core::Context& ctx) {
      if (auto st = eng->Run(ctx); !st) {
        std::string text = serverapi::Mask(st.error().text(), secrets);
        core::log::error("scribe stopped", {{"err", text}});
        std::lock_guard lk(mu_);
        problem_ = text;
      }
      emitStatus();
    };
  }
  std::string folder = *speech, server = cfg.ServerURL, token = cfg.HookToken;
  return [this, folder, server, token](const core::Context& ctx) {
    do {
      if (!outbox::queued(folder).empty()) {
        scribe::FlushOutbox(ctx, server, token, folder);
        emitStatus();
      }
    } while (ctx.sleep(kScribeOutboxEvery));
  };
}

void ScribeWorker::stop() {
  task_.stop();
}

std::function<void()> ScribeWorker::stopping() {
  // The engine's last reports and the task's last steps take mu_; the task is waited for
  // outside it.
  std::lock_guard lk(mu_);
  engine_.reset();
  state_.reset();
  return {};
}

ScribeStatus ScribeWorker::status() {
  config::Config cfg = c_.configCopy();
  ScribeStatus s;
  s.Armed = cfg.ScribeArmed;
  s.Device = cfg.ScribeDeviceID;
  {
    std::lock_guard lk(mu_);
    s.Running = engine_ != nullptr;
    if (state_) {
      s.Capturing = state_->Capturing;
      s.STT = state_->STT;
    }
    s.Stored = stored_;
    s.Problem = problem_;
    s.LastError = lastErr_;
  }
  if (auto speech = speechFolder(cfg))
    s.Pending = static_cast<int64_t>(outbox::queued(*speech).size());
  return s;
}

void ScribeWorker::emitStatus() {
  c_.emit("scribe:status", status().toJson());
}

std::vector<ScribeLine> ScribeWorker::lines() {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

core::Result<std::vector<scribe::Device>> ScribeWorker::devices() {
  // The function is copied out so that listing the devices does not hold up the hooks, which need
  // mu_.
  std::function<core::Result<std::vector<scribe::Device>>()> list;
  {
    std::lock_guard lk(mu_);
    list = audio_.listDevices;
  }
  if (!list) return core::fail("no microphone layer on this system");
  return list();
}

ScribeWorker::ArmResult ScribeWorker::arm(bool on) {
  auto saved = c_.updateConfig([on](config::Config& cfg) -> core::Status {
    cfg.ScribeArmed = on;
    return {};
  });
  if (!saved) return {status(), core::fail(saved.error())};
  start();
  return {status(), {}};
}

void ScribeWorker::onUtterance(const scribe::Utterance& u) {
  ScribeLine line{u.StartedAt, u.Body};
  {
    std::lock_guard lk(mu_);
    lines_.push_front(line);
    while (lines_.size() > kScribeTailMax) lines_.pop_back();
  }
  c_.emit("scribe:line", line.toJson());
}

}  // namespace companion
