/*
 * Lets one holder per folder and name keep a file lock, and has later ones wake it through a Unix
 * socket. acquire tries the lock first: the winner binds the socket and has GLib watch it, while a
 * loser goes through askFirst and gets null. onReadable then runs the winner's callback from the
 * main loop. The destructor takes all of this down and gives up the lock last.
 */
#include "platform/gtk/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <glib-unix.h>
#include <glib.h>

#include "core/files.h"
#include "core/log.h"

namespace platform::gtk {

namespace {

constexpr char kActivate[] = "activate\n";

// False when the path and its closing zero do not fit in sun_path: Linux has 108 bytes there, so
// 107 characters is the longest path accepted.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks the running copy to show itself. The first copy may still be setting up its socket, so
// a refused connection is retried for a moment.
core::Status askFirst(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return core::failf("instance: socket path too long: {}", path);
  int lastErr = 0;
  // Every connect error is retried, a socket file that does not exist yet included. 40 tries with
  // pauses of 50 ms give up after about two seconds.
  for (int attempt = 0; attempt < 40; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::fail(core::pathError("socket", path, errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // MSG_NOSIGNAL turns a peer that has already closed into an error here; otherwise SIGPIPE
      // could end this process.
      ssize_t n = ::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL);
      int e = errno;
      ::close(fd);
      if (n < 0) return core::fail(core::pathError("send", path, e));
      return {};
    }
    lastErr = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return core::fail(core::pathError("connect", path, lastErr));
}

}  // namespace

core::Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(
    const std::string& dir, const std::string& name, std::function<void()> onActivate) {
  if (auto s = core::makeDirs(dir, 0700); !s) return core::fail(s.error().wrap("instance"));
  std::string lockPath = dir + "/" + name + ".lock";
  std::string sockPath = dir + "/" + name + ".sock";
  // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise go on
  // holding the lock after this process ends.
  int lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return core::fail(core::pathError("open", lockPath, errno).wrap("instance"));
  // The kernel drops the lock when the descriptor closes, even after a crash, so a leftover lock
  // file blocks nobody.
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lfd);
    if (e != EWOULDBLOCK) return core::fail(core::pathError("lock", lockPath, e).wrap("instance"));
    if (auto s = askFirst(sockPath); !s) return core::fail(s.error().wrap("instance"));
    return std::unique_ptr<InstanceLock>();
  }

  // From here the object owns the descriptors, so an early return closes them and frees the lock
  // through the destructor.
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lockFd_ = lfd;
  lock->sock_ = sockPath;
  lock->onActivate_ = std::move(onActivate);
  // Holding the lock means any socket left here belongs to a copy that has ended.
  ::unlink(sockPath.c_str());
  sockaddr_un addr;
  if (!fillAddress(sockPath, addr))
    return core::failf("instance: socket path too long: {}", sockPath);
  // Non-blocking, so that the accept loop in onReadable ends when no connection is waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(core::pathError("socket", sockPath, errno).wrap("instance"));
  lock->listenFd_ = fd;
  // bind creates the socket file, and this mask leaves access to the owner alone from the start.
  // The mask belongs to the whole process, so it is put back at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (rc != 0) return core::fail(core::pathError("bind", sockPath, e).wrap("instance"));
  if (::listen(fd, 8) != 0) {
    return core::fail(core::pathError("listen", sockPath, errno).wrap("instance"));
  }
  // GLib keeps a plain pointer to the object, so the watch must be removed before the object goes.
  lock->watch_ =
      g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&onReadable), lock.get());
  return lock;
}

int InstanceLock::onReadable(int fd, unsigned, void* self) {
  auto* lock = static_cast<InstanceLock*>(self);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    // Only the one word is understood; anything else is ignored.
    char buf[16] = {};
    // The accepted socket blocks, so this limits how long a silent client can hold up the main
    // loop to one second.
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads at most 15 bytes, so the last zero in buf always ends the string for strcmp; the
    // expected word takes 9.
    ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
    ::close(c);
    if (n > 0 && std::strcmp(buf, kActivate) == 0 && lock->onActivate_) lock->onActivate_();
  }
  return G_SOURCE_CONTINUE;
}

// The watch goes before the descriptor it polls. The socket file is removed while the lock is
// still held, so it cannot be one that a successor has just bound.
InstanceLock::~InstanceLock() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(sock_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace platform::gtk
