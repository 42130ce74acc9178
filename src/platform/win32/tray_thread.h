// The tray icon on a thread of its own: the browser shell has no window message loop, so the
// tray gets one here. Its menu's actions run on that thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/win32/tray.h"

namespace platform::win32 {

class TrayThread {
 public:
  // Starts the thread and waits until the icon is there (or could not be added).
  static core::Result<std::unique_ptr<TrayThread>> start(TrayMenu menu, TrayPicture idle,
                                                         TrayPicture watching, std::string tip);
  ~TrayThread();  // removes the icon and ends the thread
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  // From any thread.
  void setWatching(bool watching);

 private:
  TrayThread() = default;
  std::thread thread_;
  unsigned long threadId_ = 0;
  Tray* tray_ = nullptr;  // lives on thread_, valid from start() until the destructor
};

}  // namespace platform::win32
