// URI references: the split into their five components, the host and port of an authority,
// percent-decoding and query strings. Resolution and the checks an address must pass belong to
// the callers; this is the one place that takes a reference apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

struct UriRef {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The reference written back from its components (RFC 3986 section 5.3).
  std::string text() const;
};

// The five components of a reference (RFC 3986 appendix B). A scheme only counts when it is
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) and stands before any '/', '?' or '#'.
UriRef splitUri(std::string_view ref);

// True when s is a valid scheme name by the rule above.
bool validScheme(std::string_view s);

struct HostPort {
  std::string host;  // an IPv6 literal keeps its brackets
  std::string port;  // as written, empty when absent
};
// The host and port of an authority, user information left out; nullopt when an IPv6 literal
// lacks its closing ']'.
std::optional<HostPort> splitAuthority(std::string_view authority);

// %XX escapes decoded to bytes; a '%' not followed by two hex digits stays as written.
std::string percentDecode(std::string_view s);
// Form decoding of a query or form value: percentDecode, and '+' is a space.
std::string queryUnescape(std::string_view s);

// The name=value pairs of a query or form body, both sides form-decoded, in order; empty pairs
// are skipped and a pair without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// The value of the first pair with this name; nullopt when there is none.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace core
