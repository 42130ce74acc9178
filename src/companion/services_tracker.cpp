// TrackerService: the tracker's status, the matches of this run and one match in full, the log
// tail and an outbox flush on demand.
#include "companion/match_detail.h"
#include "companion/services_register.h"

namespace companion {

void registerTrackerService(Services& s, const ServiceDeps& deps) {
  TrackerWorker* tracker = &deps.companion.tracker();
  auto logs = deps.logs;
  constexpr std::string_view svc = "TrackerService";

  s.add(svc, "Status", [tracker](const core::Json&) -> core::Result<core::Json> {
    return tracker->status().toJson();
  });
  s.add(svc, "Matches", [tracker](const core::Json&) -> core::Result<core::Json> {
    core::Json out = core::Json::array();
    for (const auto& m : tracker->matches()) out.push_back(m.toJson());
    return out;
  });
  // One match of the list in full, decoded again from its replay file.
  s.add(svc, "Match",
        [c = &deps.companion, tracker](const core::Json& args) -> core::Result<core::Json> {
          auto id = argText(args, 0);
          if (!id) return core::fail(id.error());
          auto path = tracker->replayPath(*id);
          if (!path) return core::fail(path.error());
          config::Config cfg = c->configCopy();
          return matchDetail(*path, {.OodleDLL = cfg.OodleDLL, .AccountID = cfg.AccountID});
        });
  s.add(svc, "LogTail", [logs](const core::Json&) -> core::Result<core::Json> {
    core::Json out = core::Json::array();
    if (logs)
      for (const auto& line : logs->tail()) out.push_back(line);
    return out;
  });
  s.add(svc, "FlushNow", [tracker](const core::Json&) -> core::Result<core::Json> {
    auto counts = tracker->flush();
    if (!counts) return core::fail(counts.error());
    core::Json out = core::Json::object();
    out["sent"] = counts->sent;
    out["failed"] = counts->failed;
    // What the outbox card shows after the flush: set aside for good, and still waiting.
    if (counts->rejected > 0) out["rejected"] = counts->rejected;
    if (counts->waiting > 0) out["waiting"] = counts->waiting;
    return out;
  });
}

}  // namespace companion
