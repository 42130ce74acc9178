// The install prompt's back end: where the running copy lives, whether it counts as installed,
// and the per-user install, which starts the installed copy once this process has ended. On
// Linux: a copy in ~/.local/bin and a launcher in ~/.local/share/applications; on Windows: a
// copy in %LOCALAPPDATA%\Programs, a Start-menu shortcut and start at login pointed at the copy.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace companion {

struct InstallState {
  std::string from;  // the running executable's absolute path
  std::string to;    // the install target
  bool installed = true;
};

// The running executable's absolute path (from /proc/self/exe).
core::Result<std::string> runningExecutable();

// home + "/.local/bin/qorv-companion".
std::string installTarget(std::string_view home);
// home + "/.local/share/applications/qorv-companion.desktop".
std::string launcherPath(std::string_view home);

// The state for an executable path and a home folder. Installed: the executable is the target
// (or what the target links to) or lies under /usr/. Without a path or a home folder there is
// nothing to offer: from and to empty, installed true.
InstallState installState(std::string_view exe, std::string_view home);
// The same for this process and $HOME (Windows: %LOCALAPPDATA%, windowsInstallState); a
// non-empty exeOverride stands in for the executable.
InstallState currentInstallState(const std::string& exeOverride = {});

// Copies st.from to st.to (mode 0755, atomically; an executable program without its debugging
// data when `strip` is at hand), writes the launcher and, when given, its icon (PNG) into the
// user's icon theme, and arranges for the installed copy to start once process `waitFor` has
// ended (the caller then quits). Nothing is started when a step fails.
core::Status installNow(const InstallState& st, std::string_view home, int waitFor,
                        std::string_view iconPng = {});

// Drops symbols and debugging data from an ELF program in place (`head`: its first bytes), as
// the package does; the dynamic symbols the desktop module resolves stay. False when nothing was
// stripped (no binutils, not an ELF file, or strip failed).
bool stripProgram(const std::string& path, std::string_view head);

// home + "/.local/share/icons/hicolor/256x256/apps/qorv-companion.png".
std::string launcherIconPath(std::string_view home);

// Starts `exe` (no arguments, detached, only the standard streams inherited) once process `pid`
// no longer exists; gives up waiting after a minute and starts it anyway.
core::Status startAfterExit(const std::string& exe, int pid);

#ifdef _WIN32
// localAppData + "\Programs\qorv-companion\qorv-companion.exe" (install_names.h).
std::string windowsInstallTarget(std::string_view localAppData);
// appData + "\Microsoft\Windows\Start Menu\Programs\qorv-companion.lnk".
std::string startMenuShortcut(std::string_view appData);
// Installed: the executable is the target as Windows compares paths (normalised, letter case
// and separators aside) or the same file under another name. Without an absolute path or a
// local application-data folder there is nothing to offer: from and to empty, installed true.
InstallState windowsInstallState(std::string_view exe, std::string_view localAppData);

// Copies st.from to st.to (under a temporary name in the target folder, renamed into place when
// complete), makes the Start-menu shortcut `shortcut` to it, points start at login at it when
// `autostart` is on, and arranges for it to start once process `waitFor` has ended (the caller
// then quits). Nothing is started when a step fails. No administrator rights are needed.
core::Status installNowWindows(const InstallState& st, const std::string& shortcut, bool autostart,
                               int waitFor);

// The program a shortcut file starts.
core::Result<std::string> shortcutTarget(const std::string& shortcut);
#endif

}  // namespace companion
