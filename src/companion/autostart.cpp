/*
 * Builds the text and the path of a desktop entry and, outside Windows, writes or removes that
 * file for start at login. applyAutostart takes the path from autostartPath and the text from
 * desktopEntry, which quotes the executable through desktopExecArg. A path that cannot be found or
 * quoted ends the call before anything is written.
 */
#include "companion/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"

namespace companion {

namespace {

constexpr std::string_view kEntryName = "qorv-companion.desktop";

#ifndef _WIN32
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
#endif

}  // namespace

core::Result<std::string> autostartPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    // A relative $XDG_CONFIG_HOME is invalid and ignored, as for the configuration folder.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
      return core::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  return fmt::format("{}/autostart/{}", core::trimTrailingSlashes(base), kEntryName);
}

core::Result<std::string> desktopExecArg(std::string_view arg) {
  std::string out = "\"";
  // Read as unsigned, so bytes of 0x80 and above (UTF-8 names) are not taken for control
  // characters.
  for (unsigned char ch : arg) {
    if (ch < 0x20 || ch == 0x7f)
      return core::failf("path {} cannot be written to a desktop entry", core::quote(arg));
    switch (ch) {
      // Inside quotes these four take a backslash; the file's string escape then doubles
      // every backslash, so a literal backslash ends up as four.
      case '\\':
        // Eight backslashes in this literal are four in the file.
        out += "\\\\\\\\";
        break;
      case '"':
      case '`':
      case '$':
        // Two backslashes reach the file, so $HOME is written as \\$HOME.
        out += "\\\\";
        out.push_back(static_cast<char>(ch));
        break;
      case '%':  // field codes start with %; a literal one is doubled
        out += "%%";
        break;
      default:
        out.push_back(static_cast<char>(ch));
    }
  }
  out += '"';
  return out;
}

core::Result<std::string> desktopEntry(std::string_view name, std::string_view exe,
                                       std::string_view args) {
  auto quoted = desktopExecArg(exe);
  if (!quoted) return core::fail(quoted.error());
  std::string exec = *quoted;
  // Appended outside the quotes, so several flags stay separate arguments.
  if (!args.empty()) exec += fmt::format(" {}", args);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories={}\n",
      name, kLauncherComment, exec, kLauncherIcon, kLauncherCategories);
}

#ifndef _WIN32
core::Status applyAutostart(bool enabled, const std::string& exe) {
  auto path = autostartPath();
  if (!path) return core::fail(path.error());
  if (!enabled) {
    // A missing file already is the wanted state, so ENOENT counts as success.
    if (std::remove(path->c_str()) != 0 && errno != ENOENT)
      return core::fail(core::pathError("remove", *path, errno));
    return {};
  }
  // Checked only when enabling: removal needs no executable path.
  if (exe.empty()) return core::fail("the running executable could not be found");
  auto entry = desktopEntry("qorv companion", exe, kMinimizedArg);
  if (!entry) return core::fail(entry.error());
  *entry += "X-GNOME-Autostart-enabled=true\n";
  // The autostart folder may not exist yet, and the atomic write needs it.
  if (auto made = core::makeDirs(dirOf(*path), 0700); !made) return made;
  return core::writeFileAtomic(*path, *entry, 0644);
}
#endif

}  // namespace companion
