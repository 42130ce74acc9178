// TrackerService: the tracker's status, the matches of this run and one match in full, the log
// tail and an outbox flush on demand.
#include "companion/match_detail.h"
#include "companion/services_register.h"

namespace companion {

void registerTrackerService(Services& s, const ServiceDeps& deps) {
  TrackerWorker* tracker = &deps.companion.tracker();
  auto logs = deps.logs;
  constexpr std::string_view svc = "TrackerService";

  s.bind(svc, "Status", [tracker] { return tracker->status(); });
  s.bind(svc, "Matches", [tracker] { return tracker->matches(); });
  // One match of the list in full, decoded again from its replay file.
  s.bind(svc, "Match",
         [c = &deps.companion, tracker](const std::string& id) -> core::Result<core::Json> {
           auto path = tracker->replayPath(id);
           if (!path) return core::fail(path.error());
           config::Config cfg = c->configCopy();
           return matchDetail(*path, {.OodleDLL = cfg.OodleDLL, .AccountID = cfg.AccountID});
         });
  s.bind(svc, "LogTail", [logs] {
    core::Json out = core::Json::array();
    if (logs)
      for (const auto& line : logs->tail()) out.push_back(line);
    return out;
  });
  s.bind(svc, "FlushNow", [tracker]() -> core::Result<core::Json> {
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
