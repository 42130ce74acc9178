#include "companion/extsync_worker.h"

#include "companion/companion.h"
#include "config/config.h"
#include "core/log.h"
#include "extsync/extsync.h"

namespace companion {

core::Json ExtensionState::toJson() const {
  core::Json j = core::Json::object();
  j["version"] = Version;
  j["dir"] = Dir;
  j["last_sync"] = core::formatRFC3339(LastSync);
  j["last_error"] = LastError;
  return j;
}

ExtSyncWorker::ExtSyncWorker(Companion& c) : c_(c) {}

ExtensionState ExtSyncWorker::state() {
  {
    std::lock_guard lk(mu_);
    if (state_) return *state_;
  }
  ExtensionState s;
  if (auto dir = config::extensionDir()) {
    s.Dir = *dir;
    s.Version = extsync::InstalledVersion(*dir);
  }
  return s;
}

void ExtSyncWorker::start() {
  task_.start();
}

RestartableTask::Body ExtSyncWorker::schedule() {
  return [this](const core::Context& ctx) {
    // A ticker: syncs at start + n hours; one that falls due during a sync runs right after it,
    // any more are dropped and the schedule keeps its phase.
    auto next = core::Clock::now() + kExtSyncInterval;
    syncOnce(ctx);
    for (;;) {
      auto now = core::Clock::now();
      if (next > now && !ctx.sleep(next - now)) return;
      if (ctx.done()) return;
      while (next <= core::Clock::now()) next += kExtSyncInterval;
      syncOnce(ctx);
    }
  };
}

void ExtSyncWorker::stop() {
  task_.cancel();
}

void ExtSyncWorker::syncOnce(const core::Context& ctx) {
  auto dir = config::extensionDir();
  if (!dir) return;
  std::string server = c_.configCopy().ServerURL;
  if (server.empty()) server = config::kDefaultServerURL;
  auto [sctx, cancel] = ctx.withTimeout(kExtSyncLimit);
  extsync::Outcome o = extsync::Sync(sctx, nullptr, server, *dir);
  cancel();
  // A sync cut short by shutdown is no failure worth a warning, nor a state to show.
  if (o.err && ctx.done()) return;
  ExtensionState st{o.version, *dir, std::chrono::system_clock::now(),
                    o.err ? o.err->text() : std::string()};
  {
    std::lock_guard lk(mu_);
    state_ = st;
  }
  c_.emit("extension:status", st.toJson());
  if (o.err) {
    core::log::warn("extension: sync", {{"err", *o.err}});
    return;
  }
  if (o.updated)
    core::log::info("extension: folder updated \u2014 Chrome picks it up on restart",
                    {{"version", o.version}, {"dir", *dir}});
}

}  // namespace companion
