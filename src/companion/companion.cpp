#include "companion/companion.h"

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

Companion::Companion(config::Config c) : cfg(std::move(c)) {}

Companion::~Companion() {
  // Workers hold a pointer to this record; make sure none outlives it.
  std::unique_ptr<Task> t;
  {
    std::lock_guard lk(mu);
    t = std::move(trackerTask);
  }
  if (t) {
    t->cancel();
    t->wait();
  }
}

void Companion::emit(std::string_view event, const core::Json& payload) {
  if (app != nullptr) app->emit(event, payload);
}

config::Config Companion::configCopy() {
  std::lock_guard lk(mu);
  return cfg;
}

core::Result<config::Config> Companion::updateConfig(
    const std::function<core::Status(config::Config&)>& change) {
  std::lock_guard writer(configWriteMu);
  config::Config copy = configCopy();
  if (auto s = change(copy); !s) return core::fail(s.error());
  if (auto s = config::saveConfig(copy); !s) return core::fail(s.error());
  {
    std::lock_guard lk(mu);
    cfg = copy;
  }
  return copy;
}

void stopTask(Companion& c, std::unique_ptr<Task> Companion::*field) {
  std::unique_ptr<Task> t;
  {
    std::lock_guard lk(c.mu);
    t = std::move(c.*field);
  }
  if (!t) return;
  t->cancel();
  t->wait();
}

}  // namespace companion
