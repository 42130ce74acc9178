// Release manifests as the server might send them: parsing never crashes, and whatever parses
// satisfies what an install relies on.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/manifest.h"

namespace {

void require(bool ok) {
  // abort still works in builds where assert is compiled out.
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const updater::Target& t :
       {updater::Target{"linux", "amd64"}, updater::Target{"darwin", "amd64"}}) {
    auto r = updater::parseManifest(body, "https://updates.example/companion/latest.json", t);
    if (!r) {
      // A refusal is a valid outcome, but its text must carry this prefix.
      require(r.error().text().starts_with("update manifest: "));
      continue;
    }
    const auto& a = r->artifact;
    // Without a colon, substr takes the whole address, which then fails the scheme check below.
    std::string scheme = a.url.substr(0, a.url.find(':'));
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(scheme == "http" || scheme == "https");
    require(a.size >= 0);
    // A digest may be absent; otherwise it is 32 bytes for SHA-256 and 64 for the other algorithm.
    require(a.digest.empty() ||
            a.digest.size() == (a.digestAlgo == updater::DigestAlgo::Sha256 ? 32u : 64u));
    // A signature is allowed only together with a digest.
    require(a.signature.empty() || (a.signature.size() == 64 && !a.digest.empty()));
    require(r->schemaVersion <= updater::kManifestSchema);
    require(updater::compareVersions(r->semver, r->semver) == 0);
    // The UI payload must always print.
    std::string text = updater::releaseJson(*r).dump();
    require(!text.empty());
  }
  return 0;
}
