// The desktop shell is built as two modules carried inside the executable, each loaded only
// where it is needed, and the program stays one file (which is what self-update replaces):
//  - the desktop module (GTK): the desktop shell with its tray item, dialogs, display list and
//    paint windows, loaded when a desktop is wanted; a browser-shell process never maps GTK;
//  - the window module (WebKitGTK): the main window with the web UI, loaded only in a window
//    process of its own (the same executable started with kWindowProcessOption), so that the
//    companion that stays in the tray never maps WebKit, and closing that process gives all
//    of the web view's memory back.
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

struct WindowApi {
  // The window process's main loop: the window with the page, talking to the companion over
  // the connected socket channelFd (platform/window_protocol.h); the exit status.
  int (*run)(int channelFd);
};

core::Result<const WindowApi*> loadWindow();

// `qorv-companion --window-process FD`: what the desktop shell starts for its window.
inline constexpr const char* kWindowProcessOption = "--window-process";

// main() hands over to this when the first argument is kWindowProcessOption.
int runWindowProcess(int argc, char** argv);

}  // namespace platform

// The modules' entry points.
extern "C" const platform::DesktopApi* qorv_desktop_api();
extern "C" const platform::WindowApi* qorv_window_api();
