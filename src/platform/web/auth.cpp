/*
 * Stateless checks and small parsers for admitting a request: Host and Origin are compared whole
 * with the two loopback names plus port, and the presented key is pulled from a query string or
 * Cookie header and compared.
 */
#include "platform/web/auth.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/url.h"

namespace platform::web {

bool keyEquals(std::string_view given, std::string_view key) {
  // An empty key matches nothing, so a key that was never set admits nobody. Equal sizes are
  // required because CRYPTO_memcmp reads key.size() bytes from both views.
  if (key.empty() || given.size() != key.size()) return false;
  return CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

bool hostAllowed(std::string_view host, uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

bool originAllowed(std::string_view origin, uint16_t port) {
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  auto query = core::splitUri(target).query;
  if (!query) return std::nullopt;
  return core::queryValue(*query, name);
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    // The whole name has to match, and the first match wins.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      std::string_view v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // The size test leaves a lone quote as it is, while "ab" in quotes becomes ab.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

}  // namespace platform::web
