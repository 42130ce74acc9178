// The system's file and folder pickers on Windows (IFileOpenDialog), modal, without an owner
// window (the UI is a browser page). Each call runs the dialog on a thread of its own with a
// single-threaded COM apartment, as the dialog requires, and waits for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "companion/app.h"
#include "core/error.h"

namespace platform::win32 {

// The chosen folder; empty when cancelled. `startAt`: the folder it opens in (empty: the
// dialog's own choice).
core::Result<std::string> pickDirectory(std::string_view title, std::string_view startAt);

// The chosen file; empty when cancelled. `startAt`: a file (its folder is opened and its name
// proposed) or a folder.
core::Result<std::string> pickFile(std::string_view title,
                                   const std::vector<companion::FileFilter>& filters,
                                   std::string_view startAt);

}  // namespace platform::win32
