// The UI services and their methods, registered in the order the UI expects: TrackerService,
// SettingsService, UpdateService (ScribeService, PubgService and CameraService join between the
// first two, in this order, with their workers).
//
// For the shell's start-up code (main.cpp): build one ServiceDeps after the coordinator, the log
// ring and (when it could be set up) the updater exist, and call registerServices once, before
// the shell dispatches any UI call:
//
//   companion::Services services;
//   companion::registerServices(services, {.companion = comp, .logs = ring,
//                                          .updater = upd.get()});
//
// The coordinator's shell (Companion::setApp) must be set before the UI calls anything that shows a
// dialog or opens the browser (PickPath, PairStart) or quits (InstallNow). Everything in
// ServiceDeps must outlive the registry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "companion/companion.h"
#include "companion/services.h"
#include "core/logbuffer.h"

namespace updater {
class Updater;
}

namespace companion {

struct ServiceDeps {
  Companion& companion;
  // The log ring behind TrackerService.LogTail; may be null (an empty tail then).
  std::shared_ptr<core::log::LogBuffer> logs;
  // The updater; null when it could not be set up (UpdateService.Check/Install then fail).
  updater::Updater* updater = nullptr;
  // The executable that install state, install and start at login refer to; empty: the running
  // one. Tests point it elsewhere.
  std::string executable;
  // The launcher icon (PNG) that the per-user install puts into the icon theme; may be empty.
  std::function<core::Result<std::string>()> launcherIcon;
};

void registerServices(Services& services, ServiceDeps deps);

// Per-service registration (services_*.cpp), called by registerServices in order.
void registerTrackerService(Services& s, const ServiceDeps& deps);
void registerScribeService(Services& s, const ServiceDeps& deps);
void registerPubgService(Services& s, const ServiceDeps& deps);
void registerCameraService(Services& s, const ServiceDeps& deps);
void registerSettingsService(Services& s, const ServiceDeps& deps);
void registerUpdateService(Services& s, const ServiceDeps& deps);

}  // namespace companion
