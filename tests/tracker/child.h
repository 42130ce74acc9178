// Test helper: a child process with its stdout on a pipe, ended by PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace trackertest {

class Child {
 public:
  // Starts argv[0] with the arguments; stdout is readable through readLine().
  static core::Result<Child> spawn(const std::vector<std::string>& argv);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // SIGTERM, then waits

  // The next line of stdout without its newline; fails at EOF or after the timeout.
  core::Result<std::string> readLine(int timeoutMs = 30000);
  // Sends sig and reaps the process.
  void kill(int sig);
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// Starts build/qorv-devserver on a free loopback port with the given tokens; returns the child
// and its base URL.
core::Result<std::pair<Child, std::string>> startDevserver(const std::vector<std::string>& tokens);

}  // namespace trackertest
