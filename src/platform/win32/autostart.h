// Start at login on Windows: a value of the user's Run key, which the system reads when the user
// logs in, holding the companion's command line. Disabling removes the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform::win32 {

// Below HKEY_CURRENT_USER.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "qorv-companion";

// The command line: the executable's path in double quotes (a path with spaces would otherwise
// be cut there), then the arguments as they are (callers pass only fixed flags). A path that
// cannot be written that way (a double quote, a control character) is refused.
core::Result<std::string> runCommand(std::string_view exe, std::string_view args);

// Enabled: writes the value starting `exe` with `args` (again on every call). Disabled: removes
// it; a value or key that is not there is no error.
core::Status applyAutostart(bool enabled, const std::string& exe, std::string_view args);

// The command registered now; none when there is none.
core::Result<std::optional<std::string>> registeredAutostart();

}  // namespace platform::win32
