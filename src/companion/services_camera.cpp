// CameraService: the OBS connection, the camera setups with their live filter state, switching
// blur filters, the calibration and the mask preview.
#include "companion/services_register.h"

namespace companion {

// The methods keep a bare pointer to the camera worker, so the companion must outlive the
// registered services. Arguments are checked from left to right, and the first bad one ends the
// call before the worker is asked to do anything. Methods with nothing to report answer null on
// success.
void registerCameraService(Services& s, const ServiceDeps& deps) {
  CameraWorker* camera = &deps.companion.camera();
  constexpr std::string_view svc = "CameraService";
  using R = core::Result<core::Json>;

  s.add(svc, "Status", [camera](const core::Json&) -> R { return camera->status().toJson(); });
  // No screens gives null and not an empty list, so the caller must handle both null and an array.
  s.add(svc, "Screens", [camera](const core::Json&) -> R {
    auto list = camera->screens();
    if (list.empty()) return core::Json(nullptr);
    core::Json out = core::Json::array();
    for (const auto& d : list) out.push_back(d.toJson());
    return out;
  });
  // Unlike the screens, this list can fail, and an empty one stays an empty array.
  s.add(svc, "Inputs", [camera](const core::Json&) -> R {
    auto list = camera->inputs();
    if (!list) return core::fail(list.error());
    core::Json out = core::Json::array();
    for (const auto& in : *list) out.push_back(in.toJson());
    return out;
  });
  // Takes host, port and password in that order. The port passes as an integer of any size here;
  // no range is checked at this level.
  s.add(svc, "SaveOBS", [camera](const core::Json& args) -> R {
    auto host = argText(args, 0);
    if (!host) return core::fail(host.error());
    auto port = argInt(args, 1);
    if (!port) return core::fail(port.error());
    auto password = argText(args, 2);
    if (!password) return core::fail(password.error());
    auto st = camera->saveOBS(*host, *port, *password);
    if (!st) return core::fail(st.error());
    return st->toJson();
  });
  // Two checks come before the save: the argument must be an object, and its content must convert
  // to a setup. The answer is built from what saveSetup returned and not from the input, so the
  // caller should go on with the answer.
  s.add(svc, "SaveSetup", [camera](const core::Json& args) -> R {
    auto obj = argObject(args, 0);
    if (!obj) return core::fail(obj.error());
    auto input = config::cameraSetupFromJson(*obj);
    if (!input) return core::fail(input.error());
    auto saved = camera->saveSetup(*input);
    if (!saved) return core::fail(saved.error());
    return config::cameraSetupJson(*saved);
  });
  s.add(svc, "DeleteSetup", [camera](const core::Json& args) -> R {
    auto id = argText(args, 0);
    if (!id) return core::fail(id.error());
    if (auto st = camera->deleteSetup(*id); !st) return core::fail(st.error());
    return core::Json(nullptr);
  });
  s.add(svc, "Calibrate", [camera](const core::Json& args) -> R {
    auto id = argText(args, 0);
    if (!id) return core::fail(id.error());
    if (auto st = camera->calibrate(*id); !st) return core::fail(st.error());
    return core::Json(nullptr);
  });
  // Takes the setup's id, the screen and the switch, which must be a real boolean: 1 or "true" is
  // refused.
  s.add(svc, "SetEnabled", [camera](const core::Json& args) -> R {
    auto id = argText(args, 0);
    if (!id) return core::fail(id.error());
    auto screen = argText(args, 1);
    if (!screen) return core::fail(screen.error());
    auto on = argBool(args, 2);
    if (!on) return core::fail(on.error());
    if (auto st = camera->setEnabled(*id, *screen, *on); !st) return core::fail(st.error());
    return core::Json(nullptr);
  });
  // Takes the same first two arguments as SetEnabled, but answers with the worker's value in place
  // of null.
  s.add(svc, "Preview", [camera](const core::Json& args) -> R {
    auto id = argText(args, 0);
    if (!id) return core::fail(id.error());
    auto screen = argText(args, 1);
    if (!screen) return core::fail(screen.error());
    auto url = camera->preview(*id, *screen);
    if (!url) return core::fail(url.error());
    return core::Json(*url);
  });
  s.add(svc, "OpenPluginPage", [camera](const core::Json&) -> R {
    if (auto st = camera->openPluginPage(); !st) return core::fail(st.error());
    return core::Json(nullptr);
  });
}

}  // namespace companion
