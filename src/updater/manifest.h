// The release manifest: a JSON document naming the newest release and its downloadable builds.
// Parsing picks the build for the running platform and checks everything an install relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "updater/semver.h"

namespace updater {

// The newest manifest schema this code understands.
inline constexpr int64_t kManifestSchema = 1;

enum class DigestAlgo { Sha256, Sha512 };
enum class SignatureAlgo { None, Ed25519, Ed25519ph };

std::string_view digestAlgoName(DigestAlgo a);        // "sha256", "sha512"
std::string_view signatureAlgoName(SignatureAlgo a);  // "", "ed25519", "ed25519ph"

// The platform a build is chosen for, in the manifest's words ("linux", "amd64").
struct Target {
  std::string os;
  std::string arch;
  // The platform this program was built for.
  static Target running();
};

struct Artifact {
  std::string url;  // absolute http or https address
  std::string filename;
  std::string filetype;
  int64_t size = 0;  // 0: not announced
  std::string platform;
  std::string arch;
  DigestAlgo digestAlgo = DigestAlgo::Sha256;
  std::string digest;  // raw bytes; empty when the manifest gives none
  SignatureAlgo signatureAlgo = SignatureAlgo::None;
  std::string signature;  // raw bytes; empty when unsigned
};

struct Release {
  int64_t schemaVersion = 0;
  std::string version;  // without a leading "v"
  Version semver;
  std::string channel;
  std::string name;
  std::string notes;
  std::optional<core::TimePoint> publishedAt;
  core::Json metadata;
  Artifact artifact;  // the build chosen for the target

  bool isSigned() const { return !artifact.signature.empty(); }
};

// Parses a manifest fetched from manifestUrl (the base of relative artifact addresses) and
// chooses the first artifact whose platform and architecture match `target`. Errors start
// with "update manifest: ".
core::Result<Release> parseManifest(std::string_view body, std::string_view manifestUrl,
                                    const Target& target);

// True when a manifest's platform or architecture text names the target's (empty matches any).
bool platformMatches(std::string_view platform, std::string_view os);
bool archMatches(std::string_view arch, std::string_view targetArch);

// The release as the UI sees it ("update:available" payload).
core::Json releaseJson(const Release& r);

}  // namespace updater
