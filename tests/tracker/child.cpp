/*
 * Runs a child process with its standard output on a pipe and hands that output out by lines; on
 * top of this it starts a development server and takes the address from its first line. Spawning
 * gives the process and the read end to one object, which owns them until it is moved from or
 * destroyed. Bytes read beyond a newline stay in the buffer for the next call.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace trackertest {

core::Result<Child> Child::spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(core::pathError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made on descriptor 1 survives the exec, while both original pipe ends are
  // close-on-exec and vanish in the child.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::fail(core::pathError("spawn", argv[0], rc));
  }
  return Child(pid, fds[0]);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), fd_(o.fd_), buf_(std::move(o.buf_)) {
  o.pid_ = -1;
  o.fd_ = -1;
}

Child::~Child() {
  kill(SIGTERM);
  if (fd_ >= 0) ::close(fd_);
}

void Child::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  // This wait has no limit, so sig has to be one that ends the child.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

core::Result<std::string> Child::readLine(int timeoutMs) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    // The timeout covers each wait for more bytes, not the line as a whole.
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return core::fail("child: no line before the timeout");
    if (r < 0 && errno == EINTR) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return core::fail("child: end of output");
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

core::Result<std::pair<Child, std::string>> startDevserver(const std::vector<std::string>& tokens) {
  // Port 0 lets the system choose a free port, which is why the address must be read back from the
  // output.
  std::vector<std::string> argv{std::string(QORV_BINARY_DIR) + "/qorv-devserver", "--listen",
                                "127.0.0.1:0"};
  for (const auto& t : tokens) {
    argv.push_back("--token");
    argv.push_back(t);
  }
  auto child = Child::spawn(argv);
  if (!child) return core::fail(child.error());
  auto line = child->readLine();
  if (!line) return core::fail(line.error());
  const std::string prefix = "listening on ";
  if (!line->starts_with(prefix)) return core::failf("devserver said {}", core::quote(*line));
  std::string url = line->substr(prefix.size());
  return std::pair<Child, std::string>{std::move(*child), url};
}

}  // namespace trackertest
