/*
 * Starts a program with posix_spawn and hands back an owner for its PID and the read end of its
 * output pipe. Both readLine() functions work on a buffer that keeps the bytes read past a
 * newline, and readRest() hands that buffer out before it reads on. The first reaping stores the
 * exit code in status_, which later calls return without asking the system again. run() combines
 * spawn(), readRest() and wait() to collect both outputs.
 */
#include "support/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace testsupport {

namespace {

// Folds a wait status into one number: exit code 3 gives 3, an end by SIGKILL (9) gives 128 + 9 =
// 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Never negative, because poll() takes a negative timeout as no limit; a deadline already passed
// gives 0, which still looks once without waiting.
int pollMs(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Everything fd gives until its end.
void readAll(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

core::Result<std::string> readLine(int fd, std::string& pending, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so output that trickles in without a newline cannot stretch the
  // limit.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, pollMs(end));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return core::failf("no line within {} ms", limit.count());
    if (r < 0) return core::fail(core::pathError("poll", "output", errno));
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An unfinished last line is not lost: it stays in pending, where Child::readRest() picks it
    // up.
    if (n <= 0) return core::fail("end of output before a line");
    pending.append(chunk, static_cast<size_t>(n));
  }
}

core::Result<Child> Child::spawn(const std::vector<std::string>& argv, const ChildOptions& opts) {
  if (argv.empty()) return core::fail("spawn: no program");
  int out[2] = {-1, -1};
  bool piped = opts.stdoutPath.empty();
  if (piped && ::pipe2(out, O_CLOEXEC) != 0)
    return core::fail(core::pathError("pipe", argv[0], errno));

  // The child carries out these actions in the order they are added, so later ones act on
  // descriptors set up by earlier ones.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  if (!opts.stderrPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  if (opts.stdinNull) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Must follow the redirection of descriptor 1, since it copies whatever 1 refers to at that
  // point; it also replaces a stderrPath opened above.
  if (opts.stderrToStdout) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int highest = 2;
  for (const auto& [from, as] : opts.fds) {
    posix_spawn_file_actions_adddup2(&fa, from, as);
    highest = std::max(highest, as);
  }
  // With fds holding {7, 3}, highest is 3 and closing starts at 4; without fds it starts at 3, so
  // the standard three stay.
  if (opts.closeOtherFds) posix_spawn_file_actions_addclosefrom_np(&fa, highest + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (opts.newProcessGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore = opts.extraEnv;
  if (opts.env) {
    envStore.insert(envStore.end(), opts.env->begin(), opts.env->end());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  std::vector<char*> envp;
  // Pointers are taken only now that envStore has stopped growing, since a reallocation would
  // leave them dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // As long as this process held the write end, reading would not reach the end of the output.
  if (piped) ::close(out[1]);
  // posix_spawn() returns the error number itself, so rc and not errno goes into the message.
  if (rc != 0) {
    if (piped) ::close(out[0]);
    return core::fail(core::pathError("spawn", argv[0], rc));
  }
  return Child(pid, piped ? out[0] : -1);
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      out_(o.out_),
      status_(o.status_),
      pending_(std::move(o.pending_)),
      drain_(std::move(o.drain_)) {
  o.pid_ = -1;
  o.out_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    status_ = o.status_;
    pending_ = std::move(o.pending_);
    drain_ = std::move(o.drain_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (pid_ > 0 && !status_) stop();
  // The drain thread ends at the end of the output, which the child's end brings.
  if (drain_.joinable()) drain_.join();
  // Closed only after the join: the thread reads by number, and a closed number may be given to
  // another file.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  pid_ = -1;
}

core::Result<std::string> Child::readLine(std::chrono::milliseconds limit) {
  if (out_ < 0 || drain_.joinable()) return core::fail("the output is not read through a pipe");
  return testsupport::readLine(out_, pending_, limit);
}

std::string Child::readRest() {
  std::string out = std::move(pending_);
  pending_.clear();
  // While the drain thread runs, only what was already pending comes back.
  if (out_ >= 0 && !drain_.joinable()) readAll(out_, out);
  return out;
}

void Child::drain() {
  if (out_ < 0 || drain_.joinable()) return;
  // Captures the descriptor and not this, so the Child can be moved while the thread runs.
  drain_ = std::thread([fd = out_] {
    std::string ignored;
    readAll(fd, ignored);
  });
}

void Child::kill(int sig) {
  // Once reaped, the PID may belong to another process, so nothing is signalled after the status
  // is known.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, sig);
  wait();
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (waitUntil([&] { return exited().has_value(); }, grace)) return *status_;
  ::kill(pid_, SIGKILL);
  return wait();
}

std::optional<int> Child::exited() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = exitCode(st);
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // A failed wait is stored as -1 too, so later calls return at once.
  status_ = r == pid_ ? exitCode(st) : -1;
  return *status_;
}

core::Result<RunResult> run(const std::vector<std::string>& argv, const ChildOptions& opts) {
  int err[2] = {-1, -1};
  ChildOptions o = opts;
  bool pipedErr = o.stderrPath.empty() && !o.stderrToStdout;
  if (pipedErr) {
    if (::pipe2(err, O_CLOEXEC) != 0) return core::fail(core::pathError("pipe", argv[0], errno));
    o.fds.emplace_back(err[1], 2);
  }
  auto child = Child::spawn(argv, o);
  if (pipedErr) ::close(err[1]);
  if (!child) {
    if (pipedErr) ::close(err[0]);
    return core::fail(child.error());
  }
  RunResult r;
  // Standard error in a thread, so that neither pipe can fill up while the other is read.
  std::thread errReader;
  if (pipedErr) errReader = std::thread([&r, fd = err[0]] { readAll(fd, r.err); });
  r.out = child->readRest();
  if (errReader.joinable()) errReader.join();
  if (pipedErr) ::close(err[0]);
  r.status = child->wait();
  return r;
}

}  // namespace testsupport
