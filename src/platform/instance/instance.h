// One companion per configuration folder, whatever the shell. The first copy holds a lock on a
// file in the folder (the kernel drops it when the process ends, even by kill -9) and answers
// on a socket beside it; a later copy finds the lock taken and asks the first to come forward.
// On Windows the lock is a named mutex and the socket a named pipe, both named after the folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "core/error.h"

namespace platform {

// Another process holds the lock but did not answer: it may be hung, and a second companion
// must not start beside it.
const core::Error& ErrOtherInstance();

class InstanceLock {
 public:
  // What the first copy does when a later one asks: show itself and say where its UI is
  // (the browser shell's address; empty for a window). Runs on the lock's own thread.
  using Activate = std::function<std::string()>;

  // The held lock, or the first copy's answer when another process holds it.
  using Acquired = std::variant<std::unique_ptr<InstanceLock>, std::string>;

  // `configDir` is the configuration folder; `runtimeDir` takes the socket when the folder's
  // path is too long for one (may be empty; Windows does not use it).
  static core::Result<Acquired> acquire(const std::string& configDir,
                                        const std::string& runtimeDir);

  // Starts answering later copies. Until then they wait (and retry) for a moment.
  void serve(Activate onActivate);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The socket's path; on Windows the pipe's name (\\.\pipe\qorv-companion-…).
  const std::string& socketPath() const { return sock_; }

 private:
  InstanceLock() = default;
  void loop();

#ifdef _WIN32
  // A named mutex marks the holder (the system drops it with the process); later copies ask
  // over a named pipe, which sock_ names. Handles are kept as void* to keep windows.h out.
  void* mutex_ = nullptr;
  void* pipe_ = nullptr;
  void* stopEvent_ = nullptr;
#else
  int lockFd_ = -1;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
#endif
  std::string sock_;
  Activate onActivate_;
  std::thread thread_;
};

}  // namespace platform
