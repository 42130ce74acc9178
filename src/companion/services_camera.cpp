// CameraService: the OBS connection, the camera setups with their live filter state, switching
// blur filters, the calibration and the mask preview.
#include "companion/services_register.h"

namespace companion {

// Binds the page's camera calls to the coordinator's one camera worker. The lambdas capture only
// the worker's pointer, never deps, so deps may go once this returns, but the coordinator must
// outlive the registry.
void registerCameraService(Services& s, const ServiceDeps& deps) {
  CameraWorker* camera = &deps.companion.camera();
  constexpr std::string_view svc = "CameraService";
  using R = core::Result<core::Json>;

  s.bind(svc, "Status", [camera] { return camera->status(); });
  // Without any screens the answer is JSON null, not an empty array, so a caller has to handle
  // both shapes.
  s.add(svc, "Screens", [camera](const core::Json&) -> R {
    auto list = camera->screens();
    if (list.empty()) return core::Json(nullptr);
    return binding::toJson(list);
  });
  s.bind(svc, "Inputs", [camera] { return camera->inputs(); });
  s.bind(svc, "SaveOBS",
         [camera](const std::string& host, int64_t port, const std::string& password) {
           return camera->saveOBS(host, port, password);
         });
  // The record is converted by hand in both directions. A form that cannot be read is refused
  // before the worker sees it, and the answer is the setup the worker returned, not an echo of the
  // input.
  s.bind(svc, "SaveSetup", [camera](const core::Json& obj) -> R {
    auto input = config::cameraSetupFromJson(obj);
    if (!input) return core::fail(input.error());
    auto saved = camera->saveSetup(*input);
    if (!saved) return core::fail(saved.error());
    return config::cameraSetupJson(*saved);
  });
  s.bind(svc, "DeleteSetup", [camera](const std::string& id) { return camera->deleteSetup(id); });
  s.bind(svc, "Calibrate", [camera](const std::string& id) { return camera->calibrate(id); });
  s.bind(svc, "SetEnabled", [camera](const std::string& id, const std::string& screen, bool on) {
    return camera->setEnabled(id, screen, on);
  });
  s.bind(svc, "Preview", [camera](const std::string& id, const std::string& screen) {
    return camera->preview(id, screen);
  });
  s.bind(svc, "OpenPluginPage", [camera] { return camera->openPluginPage(); });
}

}  // namespace companion
