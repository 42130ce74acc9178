// Child processes for tests: started without a shell, standard output on a pipe read line by
// line (or in files), ended by their PID.
//
// On Windows the child is started with CreateProcessW (its command line quoted so that the
// child's CommandLineToArgvW gives back argv) and ended with TerminateProcess: no signal reaches
// a console program from outside, so kill(sig) and stop() end it at once with the exit code
// 128 + sig that a signal gives on Linux. Descriptors cannot be handed over there (fds,
// newProcessGroup); the child inherits nothing but its three standard handles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace testsupport {

using namespace std::chrono_literals;

struct ChildOptions {
  // The child's whole environment ("NAME=value"); nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Put in front of the environment, so that they win over inherited values.
  std::vector<std::string> extraEnv;
  // Standard output into this file instead of the pipe that readLine() reads.
  std::string stdoutPath;
  // Standard error into this file; empty: this process's standard error.
  std::string stderrPath;
  // Standard input from /dev/null instead of this process's.
  bool stdinNull = false;
  // Standard error into the same place as standard output (its file or its pipe).
  bool stderrToStdout = false;
  // Descriptors of this process handed to the child under another number ({pipe[1], 3}).
  // Linux only.
  std::vector<std::pair<int, int>> fds;
  // Close every other descriptor above those in the child, so that nothing of the test process
  // (sockets, pipes without close-on-exec) lives on in a long-running child.
  bool closeOtherFds = false;
  // The child leads a process group of its own: a signal meant for the test's group leaves it
  // be. Linux only.
  bool newProcessGroup = false;
};

struct RunResult {
  int status = -1;  // as Child::wait() gives it
  std::string out, err;
};

class Child {
 public:
  // Starts argv[0] (a path, not looked up in PATH) with the arguments.
  static core::Result<Child> spawn(const std::vector<std::string>& argv,
                                   const ChildOptions& opts = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // stop()

  pid_t pid() const { return pid_; }

  // The next line of standard output without its newline (on Windows also without the carriage
  // return before it); fails at the end of the output or when none came within the limit.
  core::Result<std::string> readLine(std::chrono::milliseconds limit = 30s);
  // The rest of standard output, up to its end (the child's end, or its closing the pipe).
  std::string readRest();
  // Reads and drops the rest of standard output in a thread, so that the child never blocks on
  // a full pipe.
  void drain();

  // Sends sig and reaps the child.
  void kill(int sig);
  // SIGTERM, SIGKILL when it has not ended after the grace time; returns exit() of the status.
  // (Windows: ends it at once, exit code 128 + SIGTERM.)
  int stop(std::chrono::milliseconds grace = 5s);
  // The exit code once the child has ended (128 + the signal when a signal ended it), nullopt
  // while it runs.
  std::optional<int> exited();
  // Waits for the end; the exit code as exited() gives it.
  int wait();

 private:
  void release();
#ifdef _WIN32
  // HANDLEs: the process and the read end of its output pipe (null when there is none).
  Child(pid_t pid, void* process, void* out) : pid_(pid), process_(process), out_(out) {}
  // spawn(), and for run() a pipe of its own for standard error (its read end in *errRead).
  static core::Result<Child> start(const std::vector<std::string>& argv, const ChildOptions& opts,
                                   void** errRead);
  friend core::Result<RunResult> run(const std::vector<std::string>& argv,
                                     const ChildOptions& opts);
  pid_t pid_ = -1;
  void* process_ = nullptr;
  void* out_ = nullptr;
#else
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
#endif
  std::optional<int> status_;
  std::string pending_;
  std::thread drain_;
};

// One line (without its newline) from fd (on Windows, a C runtime descriptor of a pipe); what
// was read beyond it stays in pending for the next call. Fails at the end of input or when no
// line came within the limit.
core::Result<std::string> readLine(int fd, std::string& pending, std::chrono::milliseconds limit);

// Runs a program to its end and keeps both its outputs.
core::Result<RunResult> run(const std::vector<std::string>& argv, const ChildOptions& opts = {});

// A loopback port nothing listens on at the moment of the call.
uint16_t freeLoopbackPort();

// Polls cond until it holds or the limit has passed; true when it held.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s);

}  // namespace testsupport
