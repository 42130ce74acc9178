// Start at login: on Linux one desktop entry in the XDG autostart folder, on Windows one value
// of the user's Run key (install_names.h), either starting the companion hidden. Disabling
// removes it.
#pragma once

#include <optional>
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

// Enabled: writes the autostart entry (Windows: the Run value) running `exe` with --minimized,
// again on every call. Disabled: removes it; an entry that is not there is no error.
core::Status applyAutostart(bool enabled, const std::string& exe);

#ifdef _WIN32
// The Run value's command line: the executable's path in double quotes (a path with spaces would
// otherwise be cut there), then the arguments as they are (callers pass only fixed flags). A
// path that cannot be written that way (a double quote, a control character) is refused.
core::Result<std::string> runCommand(std::string_view exe, std::string_view args);
// The command the Run value holds now; none when there is none.
core::Result<std::optional<std::string>> registeredAutostart();
#endif

}  // namespace companion
