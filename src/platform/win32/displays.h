// The computer's displays on Windows (EnumDisplayMonitors).
#pragma once

#include <vector>

#include "companion/app.h"

namespace platform::win32 {

// Ids are the display's device name without its "\\.\" prefix ("DISPLAY1"), names the
// monitor's description ("Generic PnP Monitor", else the id); bounds in virtual-screen
// coordinates; the primary one first.
std::vector<companion::Display> listDisplays();

}  // namespace platform::win32
