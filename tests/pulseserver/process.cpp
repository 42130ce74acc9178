/*
 * Spawns child processes and collects their exit status, either at once in run() or later through
 * a Process that owns the PID. Process::spawn and run() share spawnWith for descriptors and
 * environment, and waitFor for the blocking wait. A positive pid_ means a child still to be
 * reaped; after reaping it becomes -1, so that a PID the system has reused is not signalled or
 * waited for.
 */
#include "pulseserver/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

extern char** environ;

namespace pulsetest {
namespace {

// Inherited entries whose name is overridden are left out, so the old value does not stand beside
// the new one: with HOME set to /t in env, the inherited HOME is skipped and HOME=/t appended.
// Entries without '=' are kept.
std::vector<std::string> mergedEnv(const EnvOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && env.contains(std::string(kv.substr(0, eq)))) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "unknown status";
}

// Spawns argv with stdout and stderr going to the given descriptors (-1: inherited).
core::Result<pid_t> spawnWith(const std::vector<std::string>& argv, const EnvOverrides& env,
                              int outFd, int errFd) {
  if (argv.empty()) return core::fail("spawn: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envStrings = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc goes into the message.
  // args and envp only point into argv and envStrings, which must outlive this call.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::fail(core::pathError("spawn", argv[0], rc));
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

core::Result<Process> Process::spawn(const std::vector<std::string>& argv,
                                     const EnvOverrides& env) {
  auto pid = spawnWith(argv, env, -1, -1);
  if (!pid) return core::fail(pid.error());
  return Process(*pid, argv[0]);
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), name_(std::move(o.name_)) {
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped before its PID is overwritten. Without the self
    // check, an object assigned to itself would kill its own child.
    kill(SIGTERM);
    pid_ = o.pid_;
    name_ = std::move(o.name_);
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  kill(SIGTERM);
}

core::Status Process::wait() {
  if (pid_ <= 0) return core::failf("{}: not running", name_);
  int status = waitFor(pid_);
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return core::failf("{}: {}", name_, describeExit(status));
}

bool Process::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void Process::kill(int sig) {
  // kill(2) takes -1 as every process it may signal and 0 as the caller's own group, so an empty
  // Process must stop here.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  waitFor(pid_);
  pid_ = -1;
}

core::Result<std::string> run(const std::vector<std::string>& argv, const EnvOverrides& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return core::fail(core::pathError("pipe", "", errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return core::fail(core::pathError("pipe", "", errno));
  }
  auto pid = spawnWith(argv, env, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::string out, err;
  if (pid) {
    // Both pipes are drained together and before the wait, because a child that fills an unread
    // pipe blocks and would not end. The parent's write ends are closed by now, or the reads would
    // not see end of file.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
          p.fd = -1;
          --open;
        } else {
          (&p == &fds[0] ? out : err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (!pid) return core::fail(pid.error());
  int status = waitFor(*pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  return core::failf("{}: {}: {}", argv[0], describeExit(status), err);
}

}  // namespace pulsetest
