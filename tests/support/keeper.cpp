#include "support/keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace testsupport {

namespace {

// $1 start, $2 stop, $3 output; the rest are the commands' arguments. The start command's
// status goes out on descriptor 3 from a subshell, so that a reader that is gone ends only the
// subshell. At the end of standard input the stop command runs, then SIGTERM goes to the whole
// group except the shell itself.
constexpr const char* kShell =
    "start=$1 stop=$2 out=$3; shift 3; "
    "(eval \"$start\") >\"$out\" 2>&1 </dev/null 3>&-; "
    "rc=$?; (echo $rc >&3) 2>/dev/null; exec 3>&-; "
    "read _ignored; "
    "[ -z \"$stop\" ] || (eval \"$stop\") >/dev/null 2>&1 </dev/null; "
    "trap '' TERM; kill -TERM 0 2>/dev/null; exit 0";

}  // namespace

core::Result<Keeper> Keeper::start(const KeeperOptions& options) {
  int keep[2], status[2];
  if (::pipe2(keep, O_CLOEXEC) != 0) return core::fail(core::pathError("pipe", "keeper", errno));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(keep[0]);
    ::close(keep[1]);
    return core::fail(core::pathError("pipe", "keeper", errno));
  }
  std::vector<std::string> argv = {
      "/bin/sh", "-c", kShell, "keeper", options.start, options.stop, options.outputPath};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  auto shell = Child::spawn(argv, {.extraEnv = options.extraEnv,
                                   .stdoutPath = "/dev/null",
                                   .stderrPath = "/dev/null",
                                   .fds = {{keep[0], 0}, {status[1], 3}},
                                   .closeOtherFds = true,
                                   .newProcessGroup = true});
  ::close(keep[0]);
  ::close(status[1]);
  if (!shell) {
    ::close(keep[1]);
    ::close(status[0]);
    return core::fail(shell.error());
  }
  std::string code;
  char buf[16];
  for (;;) {
    ssize_t n = ::read(status[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    code.append(buf, static_cast<size_t>(n));
  }
  ::close(status[0]);
  int rc = -1;
  if (!code.empty() && code.back() == '\n') rc = std::atoi(code.c_str());
  return Keeper(std::move(*shell), keep[1], rc);
}

Keeper::Keeper(Keeper&& o) noexcept
    : shell_(std::move(o.shell_)), pipe_(std::exchange(o.pipe_, -1)), startStatus_(o.startStatus_) {
  o.shell_.reset();
}

Keeper& Keeper::operator=(Keeper&& o) noexcept {
  if (this != &o) {
    stop();
    shell_ = std::move(o.shell_);
    o.shell_.reset();
    pipe_ = std::exchange(o.pipe_, -1);
    startStatus_ = o.startStatus_;
  }
  return *this;
}

Keeper::~Keeper() {
  stop();
}

void Keeper::stop() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
  if (shell_) shell_->wait();
  shell_.reset();
}

}  // namespace testsupport
