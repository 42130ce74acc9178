// Whether self-update runs in this build, and "Check for updates" from the tray. A developer
// build has no release to compare itself with: its checks would only reach the default server's
// manifest and log a 404. Developer mode turns them on, for trying updates against a test server.
#pragma once

#include <string_view>

#include "config/config.h"
#include "core/context.h"

namespace updater {
class Updater;
}

namespace companion {

inline constexpr std::string_view kSelfUpdateOff = "self-update is off in developer builds";

// Release builds, and developer builds in developer mode; the page gates its button the same way.
bool selfUpdateLive(bool devBuild, const config::Config& cfg);

// The tray's "Check for updates": one check when self-update is live (its outcome reaches the
// page as updater events; a failure is logged), else a log line that says self-update is off.
// `up` may be null when the updater could not be set up.
void trayUpdateCheck(updater::Updater* up, bool live, const core::Context& ctx);

}  // namespace companion
