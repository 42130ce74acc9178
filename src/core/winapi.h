// Windows only: the text and error conversions at the Windows API boundary. Paths and texts are
// UTF-8 inside the program and UTF-16 only where a Windows function takes them.
#pragma once

#include <string>
#include <string_view>

namespace core::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value closest to a Windows error code (EIO when none is close), so that errors keep
// the texts and the errnoOf() causes they have on Linux.
int errnoFromWin32(unsigned long code);
// The system's own text of a Windows error code, lower case first, without the final period.
std::string win32ErrorText(unsigned long code);

}  // namespace core::win
