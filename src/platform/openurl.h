// Opening addresses in the user's default browser.
#pragma once

#include <string_view>

#include "core/error.h"

namespace platform {

// Only absolute http and https addresses with a host pass; anything else (file:, javascript:,
// custom schemes that start programs) is refused with a clear error.
core::Status checkBrowsable(std::string_view url);

// True when a graphical session is reachable ($DISPLAY or $WAYLAND_DISPLAY set).
bool haveDesktop();

// Logs "open" with the address, then hands it to the default browser (checked first).
core::Status openInBrowser(std::string_view url);

// Hands a checked address to the default browser without logging it (for addresses that carry
// a secret).
core::Status launchQuietly(std::string_view url);

// The system's own hand-over of a checked address to the default browser (openurl.cpp,
// openurl_win32.cpp); `quiet` keeps the address out of the error text.
core::Status launchInDefaultBrowser(std::string_view url, bool quiet);

}  // namespace platform
