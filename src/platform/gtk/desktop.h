// The desktop shell: a GtkApplication (one copy per user) with the main window showing the web
// UI in WebKitGTK, the tray item, file dialogs and the display list.
//
// The page is served from qorv://app/ out of the built-in files. It calls services through the
// script message handler "qorv" (with reply): the message is the JSON text {"name", "args"},
// the reply the JSON text {"result"} or {"error"}. Calls run on worker threads; replies and
// events are delivered on the GTK main thread. Events are evaluated into the page as
// window.__qorvEvent(name, payload).
#pragma once

#include <memory>
#include <string>

#include "companion/services.h"
#include "core/error.h"
#include "platform/shell.h"

namespace platform::gtk {

inline constexpr const char* kAppId = "com.zozidovid.companion";

// Initialises GTK; false when no display can be opened.
bool displayAvailable();

class DesktopShell : public Shell {
 public:
  // Registers the application. When another copy is already running it is asked to show its
  // window and null is returned: this copy should end.
  static core::Result<std::unique_ptr<DesktopShell>> create(const companion::Services& services);
  ~DesktopShell() override;

  // companion::App (callable from any thread)
  void emit(std::string_view event, const core::Json& payload) override;
  void showMain() override;
  void hideMain() override;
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

  // Shell (main thread)
  void createMainWindow(bool hidden) override;
  void createTray(TrayActions actions) override;
  core::Status run() override;
  bool drainCalls() override;

  struct Impl;

 private:
  explicit DesktopShell(std::shared_ptr<Impl> impl);
  // Shared with callbacks queued on the main loop, which hold it weakly.
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::gtk
