// The computer's displays as GDK sees them (call on the GTK main thread).
#pragma once

#include <vector>

#include "companion/app.h"

namespace platform::gtk {

// Ids are the output's connector name on X11 ("HDMI-1", "DUMMY0"), else manufacturer and
// model, else "monitor-<n>"; a repeated id gets "#2", "#3", … so that each is unique.
std::vector<companion::Display> listDisplays();

}  // namespace platform::gtk
