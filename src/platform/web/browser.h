// The browser shell: the web UI served on 127.0.0.1 (a random port) to the user's browser.
// Calls arrive as POST /call, events leave over the WebSocket /events. Every request must name
// this server in Host, come from its own page when it carries an Origin, and present the key of
// this run (query ?k= on the page, then the cookie; the X-Qorv-Key header on calls). All of it
// is decided from the request's header: no body is read before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "companion/services.h"
#include "core/error.h"
#include "platform/shell.h"

namespace platform {
struct DesktopApi;
}
namespace platform::win32 {
class TrayThread;
}

namespace platform::web {

struct Options {
  // Open the address in the default browser when a desktop is reachable (createMainWindow).
  bool openBrowser = true;
  // Print "ui: <address>" as the first line on standard output.
  bool announce = true;
  // What one peer without the key can hold: connections beyond this many are closed as they
  // arrive, and a connection has this long to send its first request's header.
  size_t maxConnections = 64;
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
};

class BrowserShell : public Shell {
 public:
  // Listens at once; calls are served from then on.
  static core::Result<std::unique_ptr<BrowserShell>> create(const companion::Services& services,
                                                            Options opts = {});
  ~BrowserShell() override;

  // The desktop module, when a display is reachable: the display list and the calibration's
  // paint windows come from it. Without it there are no displays and no paint windows.
  void useDesktop(const DesktopApi* desktop) { desktop_.store(desktop); }

  uint16_t port() const;
  // The page's address with the key; printed once, never logged.
  std::string address() const;

  // companion::App
  void emit(std::string_view event, const core::Json& payload) override;
  void showMain() override;
  void hideMain() override {}
  void setTrayWatching(bool watching) override;
  core::Result<std::string> pickDirectory(std::string_view title,
                                          std::string_view startAt = {}) override;
  core::Result<std::string> pickFile(std::string_view title,
                                     const std::vector<companion::FileFilter>& filters,
                                     std::string_view startAt = {}) override;
  core::Status openURL(std::string_view url) override;
  std::vector<companion::Display> displays() override;
  core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter() override;
  void quit() override;

  // Shell
  void createMainWindow(bool hidden) override;
  // On Windows the tray icon (on a thread of its own): Show opens the page, Quit ends run().
  // Elsewhere the browser shell has no tray.
  void createTray(TrayActions actions) override;
  core::Status run() override;
  bool drainCalls() override;

  struct Impl;

 private:
  explicit BrowserShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<const DesktopApi*> desktop_{nullptr};
  // Made by createTray before the workers start, removed first by the destructor (a shared
  // pointer: its type is complete only in the Windows build).
  std::shared_ptr<win32::TrayThread> tray_;
};

}  // namespace platform::web
