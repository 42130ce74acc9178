// Who may talk to the browser shell: requests that name this server in Host (127.0.0.1 or
// localhost with its port), come from its own page when they carry an Origin, and present the
// secret key of this run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::web {

inline constexpr std::string_view kKeyCookie = "qorv_k";
inline constexpr std::string_view kKeyHeader = "X-Qorv-Key";
inline constexpr std::string_view kKeyParam = "k";

// Compares without leaking through timing how much of the key matched.
bool keyEquals(std::string_view given, std::string_view key);

bool hostAllowed(std::string_view host, uint16_t port);
bool originAllowed(std::string_view origin, uint16_t port);

// The request target's path without the query ("/events?k=…" → "/events").
std::string_view targetPath(std::string_view target);
// A query parameter's value, percent-decoded; nullopt when absent.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);
// A cookie's value from a Cookie header; nullopt when absent.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

}  // namespace platform::web
