#include "platform/openurl.h"

#include <cstdlib>
#include <string>

#include <gio/gio.h>

namespace platform {

bool haveDesktop() {
  // A variable that is set but empty counts as missing.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// GLib's error texts may quote the address; `quiet` keeps them out of the returned text.
core::Status launchInDefaultBrowser(std::string_view url, bool quiet) {
  std::string text(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    if (quiet) return core::fail("open: no browser could be started");
    return core::failf("open {}: {}", core::quote(url), why);
  }
  return {};
}

}  // namespace platform
