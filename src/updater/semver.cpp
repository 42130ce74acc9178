/*
 * Parses, prints and orders version strings without converting any number to an integer.
 * parseVersion() peels the text from the right, first build metadata, then pre-release, then the
 * three core numbers, and checks each piece before storing it. compareVersions() relies on that
 * checking: its number comparison is correct only for digit strings without leading zeros, so a
 * Version filled in by hand must keep the same rule.
 */
#include "updater/semver.h"

#include <fmt/format.h>

namespace updater {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Numeric identifiers carry no leading zeros; "0" itself is fine.
bool isNumber(std::string_view s) {
  return isDigits(s) && (s.size() == 1 || s[0] != '0');
}

// Empty pieces are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty piece;
// callers detect misplaced dots that way. The views point into s and must not outlive it.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger: "9" has one digit and "10" two, so 9
  // sorts lower. At equal length, character order is numeric order.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::string_view stripV(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return text;
}

std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < prerelease.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += prerelease[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

core::Result<Version> parseVersion(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return core::failf("invalid version {}: {}", core::quote(text), why);
  };
  std::string_view s = stripV(text);
  if (s.empty()) return bad("empty");
  Version v;
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" the dash does
  // not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto id : splitDots(build)) {
      if (id.empty()) return bad("empty build identifier");
      for (char c : id)
        if (!isIdentChar(c)) return bad("invalid character in build metadata");
    }
    v.build.assign(build);
    s = s.substr(0, plus);
  }
  // The first dash is the separator; later ones belong to identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : splitDots(s.substr(dash + 1))) {
      if (id.empty()) return bad("empty pre-release identifier");
      for (char c : id)
        if (!isIdentChar(c)) return bad("invalid character in pre-release");
      // "01" is refused, but "01a" passes because it is not a number. Build identifiers have no
      // such rule.
      if (isDigits(id) && !isNumber(id)) return bad("leading zero in pre-release number");
      v.prerelease.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = splitDots(s);
  if (parts.size() != 3) return bad("want MAJOR.MINOR.PATCH");
  for (auto p : parts)
    if (!isNumber(p)) return bad("version numbers are digits without leading zeros");
  v.major.assign(parts[0]);
  v.minor.assign(parts[1]);
  v.patch.assign(parts[2]);
  return v;
}

std::strong_ordering compareVersions(const Version& a, const Version& b) {
  if (auto c = compareNumbers(a.major, b.major); c != 0) return c;
  if (auto c = compareNumbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compareNumbers(a.patch, b.patch); c != 0) return c;
  // true orders above false, so the side without a pre-release is the greater; two without one are
  // equal.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() <=> b.prerelease.empty();
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = isDigits(x), yn = isDigits(y);
    // With one numeric side the flags are compared in swapped order: for x = "1" and y = "beta",
    // yn <=> xn is false <=> true, which is less.
    std::strong_ordering c = xn && yn   ? compareNumbers(x, y)
                             : xn || yn ? (yn <=> xn)
                                        : (x.compare(y) <=> 0);
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so "alpha" (1) sorts below "alpha.1" (2).
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace updater
