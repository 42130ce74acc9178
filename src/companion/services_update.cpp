// UpdateService: the build's version, and update checks and installs through the updater.
#include "companion/services_register.h"
#include "updater/updater.h"
#include "version/version.h"

namespace companion {

namespace {

// Check and Install both fail with this text when there is no updater, and the test compares it
// word for word.
constexpr std::string_view kNoUpdater = "updates are unavailable: the updater could not be set up";

}  // namespace

void registerUpdateService(Services& s, const ServiceDeps& deps) {
  updater::Updater* up = deps.updater;
  constexpr std::string_view svc = "UpdateService";

  s.bind(svc, "Version", [] {
    core::Json out = core::Json::object();
    out["version"] = version::current();
    out["revision"] = version::shortRevision();
    return out;
  });
  s.bind(svc, "Check", [up]() -> core::Status {
    if (up == nullptr) return core::fail(std::string(kNoUpdater));
    // The outcome reaches the UI through the updater's events; only a failure is returned.
    auto found = up->check(core::Context::background());
    if (!found) return core::fail(found.error());
    return {};
  });
  s.bind(svc, "Install", [up]() -> core::Status {
    if (up == nullptr) return core::fail(std::string(kNoUpdater));
    auto found = up->check(core::Context::background());
    if (!found) return core::fail(found.error());
    if (!*found) return core::fail(std::string(updater::kNoUpdate));
    if (!(*found)->isSigned()) return core::fail(std::string(updater::kNotSigned));
    if (auto s = up->install(core::Context::background(), **found); !s) return s;
    return up->restart();
  });
}

}  // namespace companion
