#include "companion/services_register.h"

namespace companion {

void registerServices(Services& services, ServiceDeps deps) {
  registerTrackerService(services, deps);
  // ScribeService, PubgService and CameraService register their methods here, in this order,
  // when their workers exist.
  registerCameraService(services, deps);
  registerSettingsService(services, deps);
  registerUpdateService(services, deps);
}

}  // namespace companion
