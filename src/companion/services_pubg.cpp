// PubgService: the last PUBG overview, with a fresh fetch asked for on the way.
#include "companion/services_register.h"

namespace companion {

void registerPubgService(Services& s, const ServiceDeps& deps) {
  PubgWorker* pubg = &deps.companion.pubg();
  s.bind("PubgService", "Recent", [pubg] { return pubg->recent(); });
}

}  // namespace companion
