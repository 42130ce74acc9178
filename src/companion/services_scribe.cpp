// ScribeService: the voice module's status, the microphones, the transcript tail and arming.
#include "companion/services_register.h"

namespace companion {

// The handlers copy the worker pointer, not deps, because deps refers to the parameter of
// registerServices, which is gone once registration returns.
void registerScribeService(Services& s, const ServiceDeps& deps) {
  ScribeWorker* scribe = &deps.companion.scribe();
  s.add("ScribeService", "Status", [scribe](const core::Json&) -> core::Result<core::Json> {
    return scribe->status().toJson();
  });
  s.add("ScribeService", "Devices", [scribe](const core::Json&) -> core::Result<core::Json> {
    // A failed listing reaches the page as an error, so an empty array means that the listing
    // worked and found nothing.
    auto devices = scribe->devices();
    if (!devices) return core::fail(devices.error());
    core::Json list = core::Json::array();
    for (const auto& d : *devices) list.push_back(d.toJson());
    return list;
  });
  s.add("ScribeService", "Lines", [scribe](const core::Json&) -> core::Result<core::Json> {
    core::Json list = core::Json::array();
    for (const auto& l : scribe->lines()) list.push_back(l.toJson());
    return list;
  });
  s.add("ScribeService", "Arm", [scribe](const core::Json& args) -> core::Result<core::Json> {
    // Argument 0 is checked before the worker is touched, so a malformed call leaves arming as it
    // was.
    auto on = argBool(args, 0);
    if (!on) return core::fail(on.error());
    auto st = scribe->arm(*on);
    if (!st) return core::fail(st.error());
    return st->toJson();
  });
}

}  // namespace companion
