// Opening addresses on Windows: the shell's default handler for http and https
// (ShellExecuteW), after the check of browsable.cpp.
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <cstdint>
#include <string>

#include "core/winapi.h"
#include "platform/openurl.h"

namespace platform {

// Windows always has a desktop to show a browser on.
bool haveDesktop() {
  return true;
}

core::Status launchInDefaultBrowser(std::string_view url, bool quiet) {
  std::wstring wide = core::win::widen(url);
  // Values above 32 mean success (the documented contract of the return value).
  auto got = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (got > 32) return {};
  if (quiet) return core::fail("open: no browser could be started");
  return core::failf("open {}: no browser could be started (error {})", core::quote(url), got);
}

}  // namespace platform
