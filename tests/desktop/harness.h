// Test support for the desktop window: a private X server (Xvfb) and session bus, a stand-in
// tray host (a StatusNotifierWatcher on that bus), launched copies of the companion, and X11
// inspection (find the main window, its map state, a screenshot, the close button).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace testsupport {

bool haveProgram(const std::string& name);

class DesktopSession {
 public:
  // Starts Xvfb and a dbus-daemon in dir and, with trayHost, the tray host on that bus.
  static std::unique_ptr<DesktopSession> start(const std::string& dir, std::string* why,
                                               bool trayHost = true);
  ~DesktopSession();

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return bus_; }

  // Tray items registered with the stand-in host ("<bus name>/<object path>").
  std::vector<std::string> trayItems() const;
  // A property of a tray item (org.kde.StatusNotifierItem), as text; empty when unknown.
  std::string trayProperty(const std::string& item, const std::string& name) const;
  // Clicks the tray menu entry with this label; false when there is none.
  bool clickTrayMenu(const std::string& item, const std::string& label) const;
  // The labels of the tray menu, in order ("" for separators).
  std::vector<std::string> trayMenuLabels(const std::string& item) const;

  // X11: the window titled "qorv companion" (0 when none), whether it is mapped, a close
  // request as a window manager sends it, and a screenshot of it.
  unsigned long findMainWindow() const;
  // The window with this title (0 when none), and the window it belongs to (WM_TRANSIENT_FOR).
  unsigned long findWindow(const std::string& title) const;
  unsigned long transientFor(unsigned long window) const;
  bool mapped(unsigned long window) const;
  void sendClose(unsigned long window) const;
  struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    size_t distinctColours() const;
    bool savePng(const std::string& path) const;
  };
  std::optional<Shot> screenshot(unsigned long window) const;
  // The minimum size the window asks the window manager for (WM_NORMAL_HINTS), nullopt when it
  // sets none; whether it carries an icon (_NET_WM_ICON); a resize as a user's drag asks for it.
  std::optional<std::pair<int, int>> minimumSize(unsigned long window) const;
  bool hasIcon(unsigned long window) const;
  void resize(unsigned long window, int width, int height) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string display_;
  std::string bus_;
  std::optional<testsupport::Child> xvfb_, dbus_;
};

// One launched copy of the companion with its standard output and error in files.
class CompanionProcess {
 public:
  CompanionProcess(const std::string& exe, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& outPrefix);
  ~CompanionProcess();  // SIGTERM, then SIGKILL

  pid_t pid() const;
  // The exit status once it has ended (128 + the signal when one ended it), nullopt while
  // running.
  std::optional<int> exited();
  bool waitExit(std::chrono::milliseconds limit, int* status);
  std::string out() const;
  std::string err() const;

 private:
  std::optional<testsupport::Child> child_;
  std::string outPath_, errPath_;
};

}  // namespace testsupport
