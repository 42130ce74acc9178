/*
 * Works out where the running program sits and whether it counts as installed, and installs it for
 * the current user. currentInstallState finds the executable and the home directory and yields an
 * InstallState; installNow takes that state, copies the program, writes the icon and launcher
 * entry, and arranges the start of the installed copy. An InstallState with empty paths means that
 * nothing could be determined, and installNow refuses it.
 */
#include "companion/install.h"

#include <filesystem>

#include <fmt/format.h>

#include "companion/autostart.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"

namespace companion {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Purely textual: "/a/b/c" gives "/a/b", and a name without a slash gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Resolves symbolic links. The path must exist, so a target not yet installed gives an empty
// string.
std::string realPath(const std::string& p) {
  std::error_code ec;
  auto real = std::filesystem::canonical(core::pathOf(p), ec);
  return ec ? std::string() : core::utf8Of(real);
}

}  // namespace

core::Result<std::string> runningExecutable() {
  auto exe = core::executablePath();
  if (!exe) return core::fail(exe.error());
  std::string path = std::move(*exe);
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

// Needs an absolute exe and a known home; otherwise both paths stay empty and installed keeps its
// default.
InstallState installState(std::string_view exe, std::string_view home) {
  if (exe.empty() || exe.front() != '/' || home.empty()) return {};
  InstallState st;
  st.from = std::string(exe);
  st.to = installTarget(home);
  std::string linked = realPath(st.to);
  // Three ways to be installed: running from the target itself, running from the file the target
  // links to (a target linked to /opt/q/app while /opt/q/app runs), or running from anywhere below
  // /usr/, where a system-wide package puts it.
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
#ifdef _WIN32
  // An unset variable becomes an empty string here.
  return windowsInstallState(exe, core::getEnv("LOCALAPPDATA").value_or(""));
#else
  return installState(exe, core::getEnv("HOME").value_or(""));
#endif
}

std::string launcherIconPath(std::string_view home) {
  return fmt::format("{}/.local/share/icons/hicolor/256x256/apps/qorv-companion.png", home);
}

namespace {
constexpr const char* kStrip = "/usr/bin/strip";
}  // namespace

// True only when strip ran and exited with 0. The magic bytes are written as two literals because
// "\x7fE" would read the E as a further hex digit.
bool stripProgram(const std::string& path, std::string_view head) {
  if (!head.starts_with("\x7f"
                        "ELF") ||
      !core::isExecutable(kStrip))
    return false;
  // "--" ends the options, so a path that begins with a dash is still taken as a file.
  return core::runQuietly({kStrip, "--", path}) == 0;
}

// The program goes first, then the icon, then the launcher, so a new launcher entry never names a
// program that is not in place. An empty iconPng skips the icon.
core::Status installNow(const InstallState& st, std::string_view home, int waitFor,
                        std::string_view iconPng) {
  if (st.from.empty() || st.to.empty())
    return core::fail("install: the running executable could not be found");
  if (st.installed) return core::failf("install: already installed ({})", st.from);
  auto data = core::readFile(st.from);
  if (!data) return core::fail(data.error().wrap("install"));
  if (auto made = core::makeDirs(dirOf(st.to), 0755); !made) return made;
  // Written and stripped under a temporary name, renamed into place when complete.
  std::string staging = st.to + ".install";
  // Staging sits beside the target, so the rename stays within one file system and swaps the file
  // in a single step.
  if (auto w = core::writeFileAtomic(staging, *data, 0755); !w) return core::fail(w.error());
  // The result is ignored because stripping is optional: an unstripped program is installed just
  // the same.
  stripProgram(staging, std::string_view(*data).substr(0, 4));
  if (auto moved = core::renameFile(staging, st.to); !moved) {
    (void)core::removeFile(staging);
    return core::fail(moved.error().wrap("install"));
  }
  if (!iconPng.empty()) {
    std::string icon = launcherIconPath(home);
    if (auto made = core::makeDirs(dirOf(icon), 0755); !made) return made;
    if (auto w = core::writeFileAtomic(icon, std::string(iconPng), 0644); !w)
      return core::fail(w.error());
  }

  std::string launcher = launcherPath(home);
  // The entry names the installed copy, not the file running now, which may be moved or deleted
  // later.
  auto entry = desktopEntry("qorv companion", st.to, "");
  if (!entry) return core::fail(entry.error());
  if (auto made = core::makeDirs(dirOf(launcher), 0755); !made) return made;
  if (auto w = core::writeFileAtomic(launcher, *entry, 0644); !w) return core::fail(w.error());

  // Last, once all files are written; waitFor is handed on as the process id to wait for.
  return startAfterExit(st.to, waitFor);
}

core::Status startAfterExit(const std::string& exe, int pid) {
  return core::startAfterExit(exe, pid);
}

}  // namespace companion
