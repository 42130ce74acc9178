// PubgService: the last PUBG overview, with a fresh fetch asked for on the way.
#include "companion/services_register.h"

namespace companion {

void registerPubgService(Services& s, const ServiceDeps& deps) {
  PubgWorker* pubg = &deps.companion.pubg();
  s.add("PubgService", "Recent",
        [pubg](const core::Json&) -> core::Result<core::Json> { return pubg->recent().toJson(); });
}

}  // namespace companion
