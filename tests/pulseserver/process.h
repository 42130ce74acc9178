// Test support: child processes with an adjusted environment, run to completion or kept in the
// background and ended by PID.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace pulsetest {

// Variables set (or replaced) in the child's environment on top of the test's own.
using EnvOverrides = std::map<std::string, std::string>;

// A background child. The destructor ends it with SIGTERM and reaps it.
class Process {
 public:
  Process() = default;  // no process
  static core::Result<Process> spawn(const std::vector<std::string>& argv,
                                     const EnvOverrides& env = {});
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the child to end; fails unless it exited with status 0.
  core::Status wait();
  // True once the child has ended (reaps it then); never blocks.
  bool exited();
  // Sends sig and reaps the child.
  void kill(int sig);

 private:
  Process(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

// Runs argv to completion and returns its standard output. A non-zero exit fails with the
// command's name and its standard error.
core::Result<std::string> run(const std::vector<std::string>& argv, const EnvOverrides& env = {});

}  // namespace pulsetest
