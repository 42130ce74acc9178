// Windows only: the text and error conversions at the Windows API boundary. Paths and texts are
// UTF-8 inside the program and UTF-16 only where a Windows function takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value closest to a Windows error code (EIO when none is close), so that errors keep
// the texts and the errnoOf() causes they have on Linux.
int errnoFromWin32(unsigned long code);
// The system's own text of a Windows error code, lower case first, without the final period.
std::string win32ErrorText(unsigned long code);

// The command line that CommandLineToArgvW (and the C runtime's argument parser) splits back
// into argv: argv[0], a program path, is quoted when it holds a blank and taken literally (the
// parser reads the first word without escapes, and paths hold no quotes); every later argument
// is quoted when it is empty or holds a blank or a quote, with the backslashes before a quote
// doubled and the quote itself escaped.
std::wstring commandLine(const std::vector<std::string>& argv);

}  // namespace core::win
