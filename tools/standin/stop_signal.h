// The end of a stand-in's executable: SIGINT or SIGTERM. Caught from construction on, so make
// it before announcing that the server is ready; a signal that comes before wait() is kept.
#pragma once

#include <memory>

namespace standin {

class StopSignal {
 public:
  // Also ignores SIGPIPE, so that a peer gone away is a write error, not the end.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Blocks until SIGINT or SIGTERM has arrived; returns the signal's number.
  int wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
