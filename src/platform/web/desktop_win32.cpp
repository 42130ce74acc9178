// The browser shell on Windows: the displays, the calibration's paint windows and the file
// pickers from the system, the tray icon on a thread of its own.
#include "platform/icons.h"
#include "platform/web/browser.h"
#include "platform/win32/dialogs.h"
#include "platform/win32/displays.h"
#include "platform/win32/painter.h"
#include "platform/win32/tray_thread.h"

#include "core/log.h"

namespace platform::web {

namespace {
win32::TrayPicture picture(IconState state) {
  constexpr int kSize = 32;
  return {.size = kSize, .rgba = drawIcon(state, kSize)};
}
}  // namespace

core::Result<std::string> BrowserShell::pickDirectory(std::string_view title,
                                                      std::string_view startAt) {
  return win32::pickDirectory(title, startAt);
}

core::Result<std::string> BrowserShell::pickFile(std::string_view title,
                                                 const std::vector<companion::FileFilter>& filters,
                                                 std::string_view startAt) {
  return win32::pickFile(title, filters, startAt);
}

std::vector<companion::Display> BrowserShell::displays() {
  return win32::listDisplays();
}

core::Result<std::unique_ptr<companion::ScreenPainter>> BrowserShell::openPainter() {
  return win32::openPainter();
}

void BrowserShell::createTray(TrayActions actions) {
  win32::TrayMenu menu{
      .show = [this] { showMain(); },
      .flushOutbox = std::move(actions.flushOutbox),
      .checkForUpdates = std::move(actions.checkForUpdates),
      .quit = [this] { quit(); },
  };
  auto tray = win32::TrayThread::start(std::move(menu), picture(IconState::Idle),
                                       picture(IconState::Watching), "qorv companion");
  // Without a taskbar the companion still serves its page; it ends with its process.
  if (!tray) {
    core::log::warn("tray", {{"err", tray.error()}});
    return;
  }
  tray_ = std::move(*tray);
}

void BrowserShell::setTrayWatching(bool watching) {
  if (tray_) tray_->setWatching(watching);
}

}  // namespace platform::web
