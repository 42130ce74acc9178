// Address resolution and version ordering on arbitrary text: no crash, and the results keep
// their promises (download addresses are http or https; the version order is consistent).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/semver.h"
#include "updater/urlref.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view a = in.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)updater::resolveReference(a, b);
  // Dot-segment removal leaves none behind: a second pass changes nothing.
  std::string once = updater::removeDotSegments(b);
  require(updater::removeDotSegments(once) == once);
  if (auto u = updater::resolveDownloadUrl(a, b)) {
    std::string l = lower(*u);
    require(l.starts_with("http://") || l.starts_with("https://"));
    for (unsigned char c : *u) require(c > 0x20 && c != 0x7F);
    require(u->find('#') == std::string::npos);
  }
  (void)updater::lastPathSegment(b);

  auto va = updater::parseVersion(a);
  auto vb = updater::parseVersion(b);
  if (va && vb) {
    auto ab = updater::compareVersions(*va, *vb);
    auto ba = updater::compareVersions(*vb, *va);
    require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    auto again = updater::parseVersion(va->text());
    require(again && updater::compareVersions(*again, *va) == 0);
  }
  return 0;
}
