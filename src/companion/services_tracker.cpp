// TrackerService: the tracker's status, the matches of this run, the log tail and an outbox
// flush on demand.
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
