// The tray icon on Windows (Shell_NotifyIcon): the idle and watching pictures, a left click
// shows the UI, a right click opens the menu Show / Flush outbox / Check for updates / Quit.
// It lives on the thread that creates it, whose message loop must run (GetMessageW); its
// window is a hidden one of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform::win32 {

// size × size RGBA pixels (straight alpha), rows top to bottom.
struct TrayPicture {
  int size = 0;
  std::vector<uint8_t> rgba;
};

// What the menu's entries and a left click do; each runs on the tray's thread.
struct TrayMenu {
  std::function<void()> show;
  std::function<void()> flushOutbox;
  std::function<void()> checkForUpdates;
  std::function<void()> quit;
};

class Tray {
 public:
  // Adds the icon, idle, with `tip` as its hover text.
  static core::Result<std::unique_ptr<Tray>> create(TrayMenu menu, const TrayPicture& idle,
                                                    const TrayPicture& watching,
                                                    const std::string& tip);
  ~Tray();  // removes the icon; on the tray's thread
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // From any thread: the picture follows (posted to the tray's thread).
  void setWatching(bool watching);

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::win32
