#include "platform/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"

namespace platform {

namespace {

constexpr char kActivate[] = "activate\n";
constexpr size_t kMaxAnswer = 4096;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: on Linux sun_path has 108 bytes, so the longest usable
  // path is 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string socketPathFor(const std::string& configDir, const std::string& runtimeDir) {
  std::string inFolder = configDir + "/instance.sock";
  sockaddr_un probe;
  // With an empty runtimeDir the overlong path is returned anyway, and acquire reports it later.
  // The hash makes the name depend on configDir alone, so a later copy given the same folders
  // computes the same socket path.
  if (fillAddress(inFolder, probe) || runtimeDir.empty()) return inFolder;
  // Too long for a socket address: a name in the runtime folder derived from the folder's path.
  return fmt::format("{}/qorv-companion-{}.sock", runtimeDir,
                     core::sha256Hex(configDir).substr(0, 16));
}

// Sets a receive/send limit so that a stuck peer never holds either side.
void limit(int fd, std::chrono::milliseconds d) {
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(d.count() / 1000),
             static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Asks the copy that holds the lock to come forward and returns its answer.
core::Result<std::string> askFirst(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return core::failf("socket path too long: {}", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(core::pathError("socket", path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return core::fail(core::pathError("connect", path, e));
  }
  limit(fd, std::chrono::seconds(10));
  if (::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL) < 0) {
    int e = errno;
    ::close(fd);
    return core::fail(core::pathError("send", path, e));
  }
  std::string answer;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Ends on the peer's close, on an error or timeout, or when the next piece would push the
    // answer past kMaxAnswer.
    if (n <= 0 || answer.size() + static_cast<size_t>(n) > kMaxAnswer) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The newline marks a complete answer. An empty answer arrives as a lone newline and still
  // counts as success, unlike a connection closed without a reply.
  if (!answer.ends_with('\n')) return core::failf("no answer on {}", path);
  answer.pop_back();
  return answer;
}

}  // namespace

core::Result<InstanceLock::Acquired> InstanceLock::acquire(const std::string& configDir,
                                                           const std::string& runtimeDir) {
  if (auto s = core::makeDirs(configDir, 0700); !s) return core::fail(s.error().wrap("instance"));
  std::string lockPath = configDir + "/instance.lock";
  std::string sockPath = socketPathFor(configDir, runtimeDir);
  int lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return core::fail(core::pathError("open", lockPath, errno).wrap("instance"));
  // The holder may still be starting (lock taken, nobody answering yet) or just ending (no
  // answer, lock about to be free): try both for a while.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::flock(lfd, LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    // EWOULDBLOCK means another open file holds the lock; other errors would not go away by
    // waiting.
    if (e != EWOULDBLOCK) {
      ::close(lfd);
      return core::fail(core::pathError("lock", lockPath, e).wrap("instance"));
    }
    auto answer = askFirst(sockPath);
    if (answer) {
      ::close(lfd);
      return Acquired(std::move(*answer));
    }
    // Checked only after a failed ask, so a holder that stays silent can use up the whole wait
    // inside one receive.
    if (std::chrono::steady_clock::now() >= until) {
      ::close(lfd);
      return core::fail(core::Error(
          fmt::format("instance: {}: {}", ErrOtherInstance().text(), answer.error().text()),
          ErrOtherInstance()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // From here the object owns the descriptors, so each early return below closes them and frees
  // the lock through the destructor.
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lockFd_ = lfd;
  lock->sock_ = sockPath;
  // Holding the lock means a socket left here belongs to a copy that has ended.
  ::unlink(sockPath.c_str());
  sockaddr_un addr;
  if (!fillAddress(sockPath, addr))
    return core::failf("instance: socket path too long: {}", sockPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(core::pathError("socket", sockPath, errno).wrap("instance"));
  lock->listenFd_ = fd;
  // bind creates the socket file, and this mask keeps it closed to group and others. The mask
  // applies to the whole process, so it is restored at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (rc != 0) return core::fail(core::pathError("bind", sockPath, e).wrap("instance"));
  // Once listening, the kernel queues connections, so a copy that asks before serve is called can
  // still be answered afterwards.
  if (::listen(fd, 8) != 0)
    return core::fail(core::pathError("listen", sockPath, errno).wrap("instance"));
  if (::pipe2(lock->stopPipe_, O_CLOEXEC) != 0)
    return core::fail(core::pathError("pipe", sockPath, errno).wrap("instance"));
  return Acquired(std::move(lock));
}

void InstanceLock::serve(Activate onActivate) {
  // A second call is ignored and its callback dropped; the first one stays in use.
  if (thread_.joinable()) return;
  onActivate_ = std::move(onActivate);
  thread_ = std::thread([this] { loop(); });
}

void InstanceLock::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so connections still waiting are not answered once a stop is
    // requested.
    if (fds[1].revents != 0) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user may ask (the folder is private too, but a runtime-folder socket may
    // be reached otherwise).
    ucred cred{};
    socklen_t len = sizeof cred;
    bool sameUser =
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    limit(c, std::chrono::seconds(2));
    char buf[16] = {};
    // One byte of the zeroed buffer is kept back, so the text stays terminated for strcmp. The
    // request has to arrive whole in this single receive.
    ssize_t n = sameUser ? ::recv(c, buf, sizeof buf - 1, 0) : -1;
    if (n > 0 && std::strcmp(buf, kActivate) == 0) {
      std::string answer = onActivate_ ? onActivate_() : std::string();
      answer += '\n';
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

InstanceLock::~InstanceLock() {
  // poll has no timeout, so this byte is what wakes the thread; without it the join could block
  // forever.
  if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // The socket file is removed while the lock is still held. After the lock is released, a new
  // holder could have bound the same path, and its socket would be deleted instead.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(sock_.c_str());
  }
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace platform
