/*
 * Decides whether self-update applies and runs a tray check, whose outcome is not returned to the
 * caller.
 */
#include "companion/update_check.h"

#include "core/log.h"
#include "updater/updater.h"

namespace companion {

bool selfUpdateLive(bool devBuild, const config::Config& cfg) {
  return !devBuild || cfg.DevMode;
}

void trayUpdateCheck(updater::Updater* up, bool live, const core::Context& ctx) {
  // Tested before `up`, so a switched-off build logs that reason even with a null updater.
  if (!live) {
    core::log::info(kSelfUpdateOff);
    return;
  }
  if (up == nullptr) {
    core::log::warn("update check",
                    {{"err", "updates are unavailable: the updater could not be set up"}});
    return;
  }
  if (auto r = up->check(ctx); !r) core::log::warn("update check", {{"err", r.error()}});
}

}  // namespace companion
