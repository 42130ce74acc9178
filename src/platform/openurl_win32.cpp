// Opening addresses on Windows: the shell's default handler for http and https
// (ShellExecuteW), after the check of browsable.cpp.
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/winapi.h"
#include "platform/openurl.h"

namespace platform {

// Windows always has a desktop to show a browser on.
bool haveDesktop() {
  return true;
}

namespace {
core::Status launch(std::string_view url, bool quiet) {
  std::wstring wide = core::win::widen(url);
  // Values above 32 mean success (the documented contract of the return value).
  auto got = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (got > 32) return {};
  if (quiet) return core::fail("open: no browser could be started");
  return core::failf("open {}: no browser could be started (error {})", core::quote(url), got);
}
}  // namespace

core::Status openInBrowser(std::string_view url) {
  if (auto s = checkBrowsable(url); !s) return s;
  core::log::info("open", {{"url", url}});
  return launch(url, false);
}

core::Status launchQuietly(std::string_view url) {
  if (!checkBrowsable(url)) return core::fail("open: only http and https addresses are opened");
  return launch(url, true);
}

}  // namespace platform
