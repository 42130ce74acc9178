// The browser shell's displays and paint windows, which come from the desktop module when the
// process runs in a graphical session.
#include "platform/desktop_module.h"
#include "platform/web/browser.h"

namespace platform::web {

std::vector<companion::Display> BrowserShell::displays() {
  const DesktopApi* desktop = desktop_.load();
  if (desktop == nullptr) return {};
  return desktop->displays();
}

core::Result<std::unique_ptr<companion::ScreenPainter>> BrowserShell::openPainter() {
  const DesktopApi* desktop = desktop_.load();
  if (desktop == nullptr) {
    return core::fail(
        "calibrating needs the desktop: start the companion in a graphical session (DISPLAY)");
  }
  return desktop->openPainter();
}

}  // namespace platform::web
