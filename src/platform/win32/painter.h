// The paint windows of a calibration on Windows: one borderless topmost popup per display that
// EnumDisplayMonitors lists, covering the display's rectangle, never activated, cursor hidden,
// filled with one solid colour. The windows live on a thread of their own with its message
// loop, which ends with the painter: whatever way a calibration ends, no window stays.
#pragma once

#include <memory>

#include "companion/app.h"
#include "core/error.h"

namespace platform::win32 {

// Covers every display in black and returns once the windows are on screen. Paint returns once
// the new colour is on screen (painted and presented); a display that is gone since the
// painter opened is "not connected". Callable from any thread; Close and the destructor end the
// windows' thread.
core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter();

}  // namespace platform::win32
