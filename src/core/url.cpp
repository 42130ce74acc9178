/*
 * Takes URI references apart without judging whether they are usable addresses. splitUri() peels
 * off scheme, fragment, query and authority in that order and leaves the rest as the path. Its
 * components stay percent-encoded. parseQuery() splits on & and = first and decodes each side
 * afterwards, so an escaped %26 cannot break a pair.
 */
#include "core/url.h"

#include <cctype>

namespace core {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 must be a valid index, so a trailing "%4" is copied as it is. A decoded byte is not
    // looked at again: %2541 gives %41.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal '+' can become a space; %2B was decoded above and stays a plus.
    out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

}  // namespace

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

UriRef splitUri(std::string_view ref) {
  UriRef u;
  std::string_view rest = ref;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto special = rest.find_first_of("/?#");
    // Without any of '/', '?' or '#', special is npos, the largest size_t, and the comparison
    // still holds.
    if (colon < special && validScheme(rest.substr(0, colon))) {
      u.scheme.emplace(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  // The fragment goes before the query because it may hold a '?' itself: a#b?c has the fragment
  // b?c and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.emplace(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query.emplace(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    // With no slash, substr(0, npos) takes all that is left. An empty authority, as in ///x, is
    // still set, so text() writes its // back.
    u.authority.emplace(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  u.path.assign(rest);
  return u;
}

std::string UriRef::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<HostPort> splitAuthority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort hp;
  // Brackets are handled first, since the colons inside [::1] would otherwise be taken for the
  // port separator.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      hp.port.assign(authority.substr(close + 2));
    hp.host.assign(authority.substr(0, close + 1));
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hp.port.assign(authority.substr(c + 1));
    hp.host.assign(authority.substr(0, c));
  } else {
    hp.host.assign(authority);
  }
  return hp;
}

std::string percentDecode(std::string_view s) {
  return decode(s, false);
}

std::string queryUnescape(std::string_view s) {
  return decode(s, true);
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      out.emplace_back(queryUnescape(kv.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : queryUnescape(kv.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  // Names are compared after decoding, so k%65y matches key.
  for (auto& [k, v] : parseQuery(query))
    if (k == name) return std::move(v);
  return std::nullopt;
}

}  // namespace core
