// The names of the per-user install on Windows. The installer package installs to the same
// folder, makes the same shortcut and registers the same start-at-login value, so that either
// way of installing finds and replaces what the other made.
#pragma once

#include <string_view>

namespace companion {

// The program's folder below %LOCALAPPDATA%\Programs, and its file there.
inline constexpr std::string_view kWindowsProgramFolder = "qorv-companion";
inline constexpr std::string_view kWindowsProgramFile = "qorv-companion.exe";
// The Start-menu shortcut below %APPDATA%\Microsoft\Windows\Start Menu\Programs.
inline constexpr std::string_view kWindowsShortcutFile = "qorv-companion.lnk";
// Start at login: this value of HKEY_CURRENT_USER\<kWindowsRunKey>.
inline constexpr std::string_view kWindowsRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kWindowsRunValue = "qorv-companion";

}  // namespace companion
