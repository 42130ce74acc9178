// The check every address passes before a browser is asked to open it, the same on every system
// (the launch itself is the platform's: openurl.cpp, openurl_win32.cpp).
#include <cctype>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "core/url.h"
#include "platform/openurl.h"

namespace platform {

namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Every '%' starts an escape of two hex digits.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Empty (the scheme's default) or a number up to 65535.
bool portValid(std::string_view port) {
  if (port.empty()) return true;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

core::Status checkBrowsable(std::string_view url) {
  core::UriRef ref = core::splitUri(url);
  auto invalid = [url](std::string_view why) {
    return core::failf("open {}: not a valid address: {}", core::quote(url), why);
  };
  if (!ref.scheme) return invalid("no scheme");
  if (!escapesValid(url)) return invalid("invalid %-encoding");
  std::string scheme = *ref.scheme;
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") {
    return core::failf("open {}: only http and https addresses are opened", core::quote(url));
  }
  auto hp = ref.authority ? core::splitAuthority(*ref.authority) : std::nullopt;
  if (ref.authority && !hp) return invalid("unclosed IPv6 literal");
  if (hp && !portValid(hp->port)) return invalid(fmt::format("bad port {}", core::quote(hp->port)));
  if (!hp || hp->host.empty()) {
    return core::failf("open {}: the address has no host", core::quote(url));
  }
  return {};
}

core::Status openInBrowser(std::string_view url) {
  if (auto s = checkBrowsable(url); !s) return s;
  core::log::info("open", {{"url", url}});
  return launchInDefaultBrowser(url, false);
}

core::Status launchQuietly(std::string_view url) {
  if (!checkBrowsable(url)) return core::fail("open: only http and https addresses are opened");
  return launchInDefaultBrowser(url, true);
}

}  // namespace platform
