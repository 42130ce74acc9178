// Start at login through the XDG autostart folder: one desktop entry that starts the companion
// hidden. Disabling removes the entry.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace companion {

// The argument start at login passes, so the companion starts with its window hidden.
inline constexpr std::string_view kMinimizedArg = "--minimized";

// $XDG_CONFIG_HOME/autostart/qorv-companion.desktop, else ~/.config/autostart/…; neither
// $XDG_CONFIG_HOME nor $HOME set is an error.
core::Result<std::string> autostartPath();

// One argument of a desktop entry's Exec key: always in double quotes, with the quoting and
// string escapes of desktop entries applied ("%" doubled, backslashes for \ " ` $). Control
// characters cannot be written that way and are refused.
core::Result<std::string> desktopExecArg(std::string_view arg);

// What every launcher of the companion says (the package's, the per-user install's and the
// start-at-login entry): one main category, the icon by its theme name.
inline constexpr std::string_view kLauncherComment =
    "Match tracking and more for your stats service account";
inline constexpr std::string_view kLauncherIcon = "qorv-companion";
inline constexpr std::string_view kLauncherCategories = "Utility;";

// A small desktop entry for the executable: Exec is the quoted path followed by `args` (which
// are written as they are; callers pass only fixed flags).
core::Result<std::string> desktopEntry(std::string_view name, std::string_view exe,
                                       std::string_view args);

// Enabled: writes the autostart entry running `exe` with --minimized (again on every call).
// Disabled: removes it; an entry that is not there is no error.
core::Status applyAutostart(bool enabled, const std::string& exe);

}  // namespace companion
