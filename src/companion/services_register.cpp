/*
 * Passes one registry and one set of dependencies through six registrars, whose call order decides
 * the order of the registered names.
 */
#include "companion/services_register.h"

namespace companion {

void registerServices(Services& services, ServiceDeps deps) {
  registerTrackerService(services, deps);
  registerScribeService(services, deps);
  registerPubgService(services, deps);
  registerCameraService(services, deps);
  registerSettingsService(services, deps);
  registerUpdateService(services, deps);
}

}  // namespace companion
