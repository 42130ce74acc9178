/*
 * Decides from its path whether the running program counts as installed, and if not, copies it
 * into the home folder and hands over to the copy. installNow() takes the state that
 * installState() worked out and goes through copy, strip, rename, icon and launcher, with
 * startAfterExit() last, so a failed step starts nothing. The hand-over returns while the old
 * process still runs; a detached starter polls until that process is gone, so the caller has to
 * quit soon afterwards.
 */
#include "companion/install.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "companion/autostart.h"
#include "core/files.h"

namespace companion {

namespace {

// The kernel adds this to the link text once the file is unlinked: "/a/x (deleted)" stands for
// "/a/x".
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Empty on any failure, such as a missing file, so callers must check for that before comparing.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

core::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  // readlink() writes no terminator; the length comes only from its return value.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return core::fail(core::pathError("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<size_t>(n));
  // After an update replaced the file, the link names the old, unlinked one.
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

std::string installTarget(std::string_view home) {
  return fmt::format("{}/.local/bin/qorv-companion", home);
}

std::string launcherPath(std::string_view home) {
  return fmt::format("{}/.local/share/applications/qorv-companion.desktop", home);
}

InstallState installState(std::string_view exe, std::string_view home) {
  if (exe.empty() || exe.front() != '/' || home.empty()) return {};
  InstallState st;
  st.from = std::string(exe);
  st.to = installTarget(home);
  std::string linked = realPath(st.to);
  // /proc/self/exe names the resolved file. If the target is a link to /opt/q/app, the running
  // path is /opt/q/app and only the second comparison matches.
  st.installed =
      st.from == st.to || (!linked.empty() && st.from == linked) || st.from.starts_with("/usr/");
  return st;
}

InstallState currentInstallState(const std::string& exeOverride) {
  std::string exe = exeOverride;
  if (exe.empty()) {
    auto running = runningExecutable();
    if (!running) return {};
    exe = *running;
  }
  const char* home = std::getenv("HOME");
  // getenv() gives null when HOME is unset, and a string_view must not be built from null.
  return installState(exe, home == nullptr ? "" : home);
}

std::string launcherIconPath(std::string_view home) {
  return fmt::format("{}/.local/share/icons/hicolor/256x256/apps/qorv-companion.png", home);
}

namespace {
constexpr const char* kStrip = "/usr/bin/strip";
}  // namespace

bool stripProgram(const std::string& path, std::string_view head) {
  // The literal is split because E is a hex digit: unsplit, the escape would swallow it.
  if (!head.starts_with("\x7f"
                        "ELF") ||
      ::access(kStrip, X_OK) != 0)
    return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Silences strip. If it cannot be executed, the child exits with 127, which the parent reports
    // as not stripped.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execl(kStrip, kStrip, "--", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Without the retry, a signal could end the wait while strip is still writing, and status would
  // still read 0, a success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

core::Status installNow(const InstallState& st, std::string_view home, pid_t waitFor,
                        std::string_view iconPng) {
  if (st.from.empty() || st.to.empty())
    return core::fail("install: the running executable could not be found");
  if (st.installed) return core::failf("install: already installed ({})", st.from);
  // Read before any folder is made, so a missing source leaves the home folder untouched.
  auto data = core::readFile(st.from);
  if (!data) return core::fail(data.error().wrap("install"));
  if (auto made = core::makeDirs(dirOf(st.to), 0755); !made) return made;
  // Written and stripped under a temporary name, renamed into place when complete.
  std::string staging = st.to + ".install";
  if (auto w = core::writeFileAtomic(staging, *data, 0755); !w) return core::fail(w.error());
  // The result is ignored on purpose: an unstripped copy runs just as well.
  stripProgram(staging, std::string_view(*data).substr(0, 4));
  // Both names share a folder, so the rename stays on one filesystem and replaces an old copy in
  // one step, even one that is running.
  if (::rename(staging.c_str(), st.to.c_str()) != 0) {
    // Saved first, because unlink() may overwrite errno.
    int e = errno;
    ::unlink(staging.c_str());
    return core::failf("install: rename {} {}: {}", staging, st.to, core::errnoText(e));
  }
  if (!iconPng.empty()) {
    std::string icon = launcherIconPath(home);
    if (auto made = core::makeDirs(dirOf(icon), 0755); !made) return made;
    if (auto w = core::writeFileAtomic(icon, std::string(iconPng), 0644); !w)
      return core::fail(w.error());
  }

  // Written after the program is in place, so the launcher does not point at a missing file.
  std::string launcher = launcherPath(home);
  auto entry = desktopEntry("qorv companion", st.to, "");
  if (!entry) return core::fail(entry.error());
  if (auto made = core::makeDirs(dirOf(launcher), 0755); !made) return made;
  if (auto w = core::writeFileAtomic(launcher, *entry, 0644); !w) return core::fail(w.error());

  return startAfterExit(st.to, waitFor);
}

core::Status startAfterExit(const std::string& exe, pid_t pid) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls
  // are allowed, because other threads of this process may hold locks.
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  // Opened before the fork, while a failure can still be returned to the caller.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return core::fail(core::pathError("open", "/dev/null", errno));

  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    ::close(devnull);
    return core::failf("install: fork: {}", core::errnoText(e));
  }
  if (first == 0) {
    // The intermediate child exits at once, so the starter is adopted by init and the caller
    // never keeps a zombie.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    // The signal mask survives exec, so it is emptied here; otherwise the new copy would start
    // with the calling thread's blocked signals.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::dup2(devnull, 0);
    // Sockets, locks and pipes of the running companion must not live on in the new copy
    // (its single-instance lock would see them).
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // 600 ticks of 100 ms make the limit of one minute.
    timespec tick{0, 100 * 1000 * 1000};
    for (int i = 0; i < 600; ++i) {
      // Signal 0 only asks whether the process exists. Other errors, such as EPERM, do not mean it
      // is gone, and an ended process its parent has not reaped still counts as existing.
      if (::kill(pid, 0) != 0 && errno == ESRCH) break;
      ::nanosleep(&tick, nullptr);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // Success covers the hand-over only; a failing exec in the starter cannot be reported from here.
  return {};
}

}  // namespace companion
