// TrackerService: the tracker's status, the matches of this run, the log tail and an outbox
// flush on demand.
#include <memory>

#include "companion/services_register.h"
#include "tracker/engine.h"

namespace companion {

namespace {

core::Result<core::Json> flushNow(Companion& c) {
  std::shared_ptr<tracker::Engine> engine;
  {
    std::lock_guard lk(c.mu);
    engine = c.engine;
  }
  if (!engine) return core::fail("tracker is not running");
  if (!engine->Pusher().Enabled())
    return core::fail("delivery is off — set the server URL and tracker token first");
  auto [sent, failed] = engine->Pusher().Flush(core::Context::background());
  c.emitStatus();
  core::Json out = core::Json::object();
  out["sent"] = sent;
  out["failed"] = failed;
  return out;
}

}  // namespace

void registerTrackerService(Services& s, const ServiceDeps& deps) {
  Companion* c = &deps.companion;
  auto logs = deps.logs;
  constexpr std::string_view svc = "TrackerService";

  s.add(svc, "Status",
        [c](const core::Json&) -> core::Result<core::Json> { return c->status().toJson(); });
  s.add(svc, "Matches", [c](const core::Json&) -> core::Result<core::Json> {
    std::vector<MatchSummary> copy;
    {
      std::lock_guard lk(c->mu);
      copy = c->matches;
    }
    core::Json out = core::Json::array();
    for (const auto& m : copy) out.push_back(m.toJson());
    return out;
  });
  s.add(svc, "LogTail", [logs](const core::Json&) -> core::Result<core::Json> {
    core::Json out = core::Json::array();
    if (logs)
      for (const auto& line : logs->tail()) out.push_back(line);
    return out;
  });
  s.add(svc, "FlushNow", [c](const core::Json&) { return flushNow(*c); });
}

}  // namespace companion
