// The browser shell's displays and paint windows, which come from the desktop module when the
// process runs in a graphical session; it has no file dialogs and no tray of its own here.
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

// The browser cannot hand a chosen path to the page.
core::Result<std::string> BrowserShell::pickDirectory(std::string_view, std::string_view) {
  return core::fail("file dialogs are not available in the browser; type the path instead");
}

core::Result<std::string> BrowserShell::pickFile(std::string_view,
                                                 const std::vector<companion::FileFilter>&,
                                                 std::string_view) {
  return core::fail("file dialogs are not available in the browser; type the path instead");
}

void BrowserShell::createTray(TrayActions) {}
void BrowserShell::setTrayWatching(bool) {}

}  // namespace platform::web
