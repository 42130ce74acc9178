// What start-up asks of a shell beyond what the coordinator uses (companion::App): the main
// window, the tray item and the main loop. The desktop shell (gtk/) and the browser shell (web/)
// implement it.
#pragma once

#include <functional>

#include "companion/app.h"
#include "core/error.h"

namespace platform {

// The tray menu's actions that are not the shell's own (Show and Quit are).
struct TrayActions {
  std::function<void()> flushOutbox;
  std::function<void()> checkForUpdates;
};

class Shell : public companion::App {
 public:
  // The main window ("main"), shown at once unless hidden.
  virtual void createMainWindow(bool hidden) = 0;
  // The tray item with the idle icon and its menu.
  virtual void createTray(TrayActions actions) = 0;
  // Runs the main loop until quit() (or SIGINT/SIGTERM); an error when the loop failed.
  virtual core::Status run() = 0;
  // After run(): stops taking UI calls and waits briefly for those under way. False when some
  // are still running, so the caller must not tear down what they use.
  virtual bool drainCalls() = 0;
};

}  // namespace platform
