// Single instance without a session bus: a lock file and a socket in the user's runtime folder.
// The first copy holds the lock and listens; a later copy finds the lock taken, asks the first
// over the socket to show its window, and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace platform::gtk {

class InstanceLock {
 public:
  // onActivate runs in the default GLib main context when a later copy asks.
  // Returns the held lock, or null when another copy holds it and has been asked to show
  // itself.
  static core::Result<std::unique_ptr<InstanceLock>> acquire(const std::string& dir,
                                                             const std::string& name,
                                                             std::function<void()> onActivate);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& socketPath() const { return sock_; }

 private:
  InstanceLock() = default;
  static int onReadable(int fd, unsigned condition, void* self);

  int lockFd_ = -1;
  int listenFd_ = -1;
  unsigned watch_ = 0;
  std::string sock_;
  std::function<void()> onActivate_;
};

}  // namespace platform::gtk
