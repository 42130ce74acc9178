// ScribeService: the voice module's status, the microphones, the transcript tail and arming.
#include "companion/services_register.h"

namespace companion {

void registerScribeService(Services& s, const ServiceDeps& deps) {
  ScribeWorker* scribe = &deps.companion.scribe();
  constexpr std::string_view svc = "ScribeService";
  s.bind(svc, "Status", [scribe] { return scribe->status(); });
  s.bind(svc, "Devices", [scribe] { return scribe->devices(); });
  s.bind(svc, "Lines", [scribe] { return scribe->lines(); });
  // A call answers with a value or an error; after a failed save the view keeps showing the
  // unchanged status it has.
  s.bind(svc, "Arm", [scribe](bool on) -> core::Result<ScribeStatus> {
    auto armed = scribe->arm(on);
    if (!armed.Saved) return core::fail(armed.Saved.error());
    return armed.Status;
  });
}

}  // namespace companion
