// Processes that a start script leaves running in the background (a server it forks off),
// ended with the test however the test ends. A shell that leads a process group of its own runs
// the start command, then waits until this process closes its end of a pipe — stop(), the
// destructor, or the kernel when the test process dies in any way, even in the middle of the
// start — and then runs the stop command and ends every process left in its group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child.h"

namespace testsupport {

struct KeeperOptions {
  // Shell text (sh -c); "$1", "$2", … are args. start's standard output and error go to
  // outputPath, its standard input is /dev/null.
  std::string start;
  std::string stop;  // may be empty: only the process group is ended
  std::vector<std::string> args;
  std::string outputPath;
  // Put in front of the inherited environment (see ChildOptions).
  std::vector<std::string> extraEnv;
};

class Keeper {
 public:
  // Returns once the start command has ended, whatever its status (startStatus()).
  static core::Result<Keeper> start(const KeeperOptions& options);
  Keeper(Keeper&& o) noexcept;
  Keeper& operator=(Keeper&& o) noexcept;
  ~Keeper();  // stop()

  // The start command's exit status.
  int startStatus() const { return startStatus_; }
  // Runs the stop command, ends the process group and waits for the keeping shell.
  void stop();

 private:
  Keeper(Child shell, int pipe, int startStatus)
      : shell_(std::move(shell)), pipe_(pipe), startStatus_(startStatus) {}
  std::optional<Child> shell_;
  int pipe_ = -1;
  int startStatus_ = -1;
};

}  // namespace testsupport
