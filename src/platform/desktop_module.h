// The desktop shell is built as a module carried inside the executable and loaded only when a
// window is wanted: GTK and WebKit then never load into a browser-shell process, which keeps
// that process small, and the program stays one file (which is what self-update replaces).
#pragma once

#include <memory>
#include <vector>

#include "companion/services.h"
#include "core/error.h"
#include "platform/shell.h"

namespace platform {

struct DesktopApi {
  // Initialises GTK; false when no display can be opened.
  bool (*displayAvailable)();
  // The desktop shell; null when another copy runs and was asked to show itself.
  core::Result<std::unique_ptr<Shell>> (*create)(const companion::Services& services);
  // For shells that run no GTK loop of their own (the browser shell): the display list and the
  // calibration's paint windows through a GTK loop on a thread of the module's own.
  std::vector<companion::Display> (*displays)();
  core::Result<std::unique_ptr<companion::ScreenPainter>> (*openPainter)();
};

// Loads the built-in module (once); the API lives for the rest of the process.
core::Result<const DesktopApi*> loadDesktop();

}  // namespace platform

// The module's one entry point.
extern "C" const platform::DesktopApi* qorv_desktop_api();
