/*
 * Resolves URI references against a base and turns an artifact reference into an address fit for
 * downloading. resolveReference takes each component from the reference or the base, with merge
 * and removeDotSegments building the path. resolveDownloadUrl resolves first and checks the
 * result, so a relative reference is judged by the scheme and host it inherits. lastPathSegment is
 * separate and extracts a readable name from an address. The functions share no state.
 */
#include "updater/urlref.h"

#include <cctype>
#include <cstdint>

namespace updater {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// RFC 3986 section 5.2.3.
std::string merge(const core::UriRef& base, std::string_view refPath) {
  if (base.authority && base.path.empty()) {
    std::string out = "/";
    out += refPath;
    return out;
  }
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  // The base's last segment is dropped: "/b/c/d;p" and "g" give "/b/c/g".
  return base.path.substr(0, slash + 1) + std::string(refPath);
}

bool validUtf8(std::string_view s) {
  // Indexed by the number of continuation bytes: a code point below the minimum is an overlong
  // form, such as C0 80 for 0, and is refused.
  static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n counts the continuation bytes; 4 marks a byte that cannot start a character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || s.size() - i <= n) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Moves segments from in to out. For "/b/c/../g", out grows to "/b/c", ".." cuts it to "/b", and
// "/g" is appended.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Only two of the three characters go, because the second slash starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With out empty there is nothing to cut, so surplus ".." segments vanish and "/../g" gives
      // "/g".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string resolveReference(std::string_view baseText, std::string_view refText) {
  core::UriRef base = core::splitUri(baseText);
  core::UriRef r = core::splitUri(refText);
  core::UriRef t;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        t.path =
            r.path[0] == '/' ? removeDotSegments(r.path) : removeDotSegments(merge(base, r.path));
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = r.fragment;
  return t.text();
}

core::Result<std::string> resolveDownloadUrl(std::string_view base, std::string_view ref) {
  std::string url = resolveReference(base, ref);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F)
      return core::failf("artifact url {} contains blanks or control characters", core::quote(url));
  core::UriRef u = core::splitUri(url);
  // Lowercased for the comparison only; the returned address keeps its spelling.
  std::string scheme = u.scheme ? lower(*u.scheme) : std::string();
  if (scheme != "http" && scheme != "https")
    return core::failf("artifact url {} is not an http or https address", core::quote(url));
  auto hp = core::splitAuthority(u.authority.value_or(""));
  std::string host = hp ? hp->host : std::string();
  if (host.empty()) return core::failf("artifact url {} has no host", core::quote(url));
  // The fragment never reaches the server.
  u.fragment.reset();
  return u.text();
}

std::string lastPathSegment(std::string_view url) {
  core::UriRef u = core::splitUri(url);
  std::string_view path = u.path;
  // Splitting comes before decoding, so an escaped slash does not act as a separator.
  auto slash = path.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string out = core::percentDecode(seg);
  // A name that does not decode to text is shown as it was written.
  return validUtf8(out) ? out : std::string(seg);
}

}  // namespace updater
