/*
 * Turns the text of a release manifest into a Release holding one build for the target, and a
 * Release into the JSON shown by the UI. parseManifest checks the top-level members, type-checks
 * every artifact into a raw form and keeps the first that matches. Only that one goes through
 * finishArtifact, which resolves its address, decodes its digest and signature and checks that
 * they fit together. Failures come back as errors, never as a partly filled Release. Digest and
 * signature are checked for form only; nothing here compares them with a downloaded build.
 */
#include "updater/manifest.h"

#include <cctype>

#include "core/crypto.h"
#include "updater/urlref.h"

namespace updater {

namespace {

using core::Json;

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Adds the common prefix exactly once. Errors from text, rawArtifact, decodeBase64 and
// finishArtifact already carry it, so callers pass them on unwrapped.
core::Error manifestError(std::string text) {
  return core::Error("update manifest: " + text);
}

// A member that must be a string when present; null counts as absent.
core::Result<std::string> text(const Json& obj, const char* key, std::string_view where) {
  // Stays empty when the member is absent, so callers cannot tell absent, null and "" apart and
  // treat all three as not given.
  std::string out;
  if (auto s = core::readJsonText(obj, key, out); !s)
    return core::fail(manifestError(fmt::format("{}{}", where, s.error().text())));
  return out;
}

// Members as written, with types checked but meanings not. The size stays JSON, null when absent,
// so that its sign and full range are still there for finishArtifact.
struct RawArtifact {
  std::string url, filename, filetype, platform, arch, digestAlgo, digest, signatureAlgo, signature;
  Json size;
};

// Runs for each entry, also those for other platforms, so it checks types only. An unknown
// algorithm in a build nobody here will install does not fail the manifest.
core::Result<RawArtifact> rawArtifact(const Json& a, size_t index) {
  std::string where = fmt::format("artifacts[{}].", index);
  if (!a.is_object())
    return core::fail(manifestError(fmt::format("artifacts[{}] is not an object", index)));
  RawArtifact r;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"url", &r.url},
                {"filename", &r.filename},
                {"filetype", &r.filetype},
                {"platform", &r.platform},
                {"arch", &r.arch},
                {"digestAlgo", &r.digestAlgo},
                {"digest", &r.digest},
                {"signatureAlgo", &r.signatureAlgo},
                {"signature", &r.signature}};
  for (const auto& f : fields) {
    auto v = text(a, f.key, where);
    if (!v) return core::fail(v.error());
    *f.out = std::move(*v);
  }
  if (auto it = a.find("size"); it != a.end() && !it->is_null()) {
    // A number written with a fraction or exponent, such as 10.0, is no integer here and is
    // refused.
    if (!it->is_number_integer())
      return core::fail(manifestError(where + "size is not an integer"));
    r.size = *it;
  }
  return r;
}

core::Result<std::string> decodeBase64(std::string_view what, std::string_view value) {
  auto d = core::base64Decode(value);
  if (!d) return core::fail(manifestError(fmt::format("{}: {}", what, d.error().text())));
  return d;
}

core::Result<Artifact> finishArtifact(RawArtifact raw, std::string_view manifestUrl,
                                      const Target& target) {
  Artifact a;
  // Names the target rather than the entry's own words, since those may be empty for a build that
  // fits any platform.
  std::string which = fmt::format("artifact for {}/{}", target.os, target.arch);
  if (raw.url.empty()) return core::fail(manifestError(which + " has no url"));
  auto url = resolveDownloadUrl(manifestUrl, raw.url);
  if (!url) return core::fail(manifestError(url.error().text()));
  a.url = std::move(*url);
  // Uses the resolved address, so a relative url also yields a name.
  a.filename = raw.filename.empty() ? lastPathSegment(a.url) : raw.filename;
  if (raw.filetype.empty()) {
    auto dot = a.filename.rfind('.');
    // Only the last extension counts: "app-1.2.tar.gz" gives "gz". A name without a dot leaves the
    // type empty, and a type given by the manifest is kept in its own case.
    if (dot != std::string::npos) a.filetype = lower(std::string_view(a.filename).substr(dot + 1));
  } else {
    a.filetype = raw.filetype;
  }
  if (!raw.size.is_null()) {
    // The unsigned case needs its own test: 9223372036854775808 read as int64_t would turn
    // negative. Zero passes and means the same as no size.
    if (raw.size.is_number_unsigned() ? raw.size.get<uint64_t>() > INT64_MAX
                                      : raw.size.get<int64_t>() < 0)
      return core::fail(
          manifestError(fmt::format("{} has an invalid size {}", which, raw.size.dump())));
    a.size = raw.size.get<int64_t>();
  }
  a.platform = raw.platform;
  a.arch = raw.arch;

  std::string dalgo = lower(raw.digestAlgo);
  // No algorithm means sha256. An unknown one is refused even when no digest follows.
  if (dalgo.empty() || dalgo == "sha256") {
    a.digestAlgo = DigestAlgo::Sha256;
  } else if (dalgo == "sha512") {
    a.digestAlgo = DigestAlgo::Sha512;
  } else {
    return core::fail(
        manifestError(fmt::format("unknown digest algorithm {}", core::quote(raw.digestAlgo))));
  }
  if (!raw.digest.empty()) {
    auto d = decodeBase64("digest", raw.digest);
    if (!d) return core::fail(d.error());
    // The digest is base64 of the raw hash. A sha256 written as 64 hex digits would still decode,
    // but to 48 bytes, and this length check is what refuses it.
    size_t want = a.digestAlgo == DigestAlgo::Sha256 ? 32 : 64;
    if (d->size() != want)
      return core::fail(manifestError(fmt::format("{} digest has {} bytes, want {}",
                                                  digestAlgoName(a.digestAlgo), d->size(), want)));
    a.digest = std::move(*d);
  }
  // Without a signature, signatureAlgo is not looked at and the artifact keeps
  // SignatureAlgo::None, so the two fields always agree.
  if (!raw.signature.empty()) {
    std::string salgo = lower(raw.signatureAlgo);
    if (salgo.empty())
      return core::fail(manifestError("signatureAlgo is required when a signature is present"));
    if (salgo == "ed25519") {
      a.signatureAlgo = SignatureAlgo::Ed25519;
    } else if (salgo == "ed25519ph") {
      a.signatureAlgo = SignatureAlgo::Ed25519ph;
    } else {
      return core::fail(manifestError(
          fmt::format("unknown signature algorithm {}", core::quote(raw.signatureAlgo))));
    }
    auto s = decodeBase64("signature", raw.signature);
    if (!s) return core::fail(s.error());
    // An Ed25519 signature has 64 bytes in both variants.
    if (s->size() != 64)
      return core::fail(manifestError(fmt::format("signature has {} bytes, want 64", s->size())));
    // The signature covers the digest, so a signed build without one cannot be checked.
    if (a.digest.empty()) return core::fail(manifestError("signed artifact has no digest"));
    // Ed25519ph signs the SHA-512 of the build, which is exactly the sha512 digest.
    if (a.signatureAlgo == SignatureAlgo::Ed25519ph && a.digestAlgo != DigestAlgo::Sha512)
      return core::fail(manifestError("ed25519ph signatures need a sha512 digest"));
    a.signature = std::move(*s);
  }
  return a;
}

// Copying and printing JSON recurse once per level, and the free-form metadata travels on to the
// UI: a manifest nests far less than any document.
constexpr int kMaxDepth = 64;

}  // namespace

std::string_view digestAlgoName(DigestAlgo a) {
  return a == DigestAlgo::Sha512 ? "sha512" : "sha256";
}

std::string_view signatureAlgoName(SignatureAlgo a) {
  switch (a) {
    case SignatureAlgo::Ed25519:
      return "ed25519";
    case SignatureAlgo::Ed25519ph:
      return "ed25519ph";
    // None leaves the switch and gives the empty text, which is what an unsigned release shows in
    // the UI.
    case SignatureAlgo::None:
      break;
  }
  return "";
}

// Decided when the program is compiled, not by asking the system: an amd64 build run under
// emulation still asks for amd64 builds.
Target Target::running() {
  Target t;
#if defined(__APPLE__)
  t.os = "darwin";
#elif defined(_WIN32)
  t.os = "windows";
#else
  t.os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  t.arch = "amd64";
#elif defined(__aarch64__)
  t.arch = "arm64";
#else
  // Matches only artifacts that name no architecture or literally say "unknown".
  t.arch = "unknown";
#endif
  return t;
}

bool platformMatches(std::string_view platform, std::string_view os) {
  if (platform.empty()) return true;
  std::string p = lower(platform);
  if (p == lower(os)) return true;
  // The manifest's word is already in lower case, so "macOS" matches here. The os argument is
  // compared as given and must be exactly "darwin" for these aliases to apply.
  if (os == "darwin") return p == "macos" || p == "mac" || p == "osx";
  return false;
}

bool archMatches(std::string_view arch, std::string_view targetArch) {
  if (arch.empty()) return true;
  std::string a = lower(arch);
  if (a == lower(targetArch)) return true;
  if (targetArch == "amd64") return a == "x86_64" || a == "x64";
  return false;
}

core::Result<Release> parseManifest(std::string_view body, std::string_view manifestUrl,
                                    const Target& target) {
  auto doc = core::parseJson(body, kMaxDepth);
  if (!doc) return core::fail(manifestError(doc.error().text()));
  const Json& m = *doc;
  if (!m.is_object()) return core::fail(manifestError("not a JSON object"));

  Release r;
  // Checked before the other members, so a manifest with a newer layout is reported as too new and
  // not as lacking some member. An absent version stays 0 and is accepted.
  if (auto it = m.find("schemaVersion"); it != m.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return core::fail(manifestError("schemaVersion is not an integer"));
    // Compared as unsigned where stored so: 18446744073709551615 converted to int64_t would become
    // -1 and pass as an old schema.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > static_cast<uint64_t>(kManifestSchema)
                                 : it->get<int64_t>() > kManifestSchema)
      return core::fail(manifestError(fmt::format("schema version {} is newer than supported ({})",
                                                  it->dump(), kManifestSchema)));
    r.schemaVersion = it->get<int64_t>();
  }

  auto version = text(m, "version", "");
  if (!version) return core::fail(version.error());
  if (version->empty()) return core::fail(manifestError("version is missing"));
  auto sv = parseVersion(*version);
  if (!sv) return core::fail(manifestError(sv.error().text()));
  // Version "v1.4.0" is stored as "1.4.0", so users of the text need not deal with the prefix.
  r.version = std::string(stripV(*version));
  r.semver = std::move(*sv);

  for (auto [key, out] : {std::pair{"channel", &r.channel}, std::pair{"name", &r.name},
                          std::pair{"notes", &r.notes}}) {
    auto v = text(m, key, "");
    if (!v) return core::fail(v.error());
    *out = std::move(*v);
  }
  // A time that does not parse (or is not even a text) counts as none.
  if (auto it = m.find("publishedAt"); it != m.end() && it->is_string()) {
    auto t = core::parseRFC3339(it->get<std::string>());
    if (t && !core::isZero(*t)) r.publishedAt = *t;
  }
  // Copied whatever its type. The nesting limit given to parseJson is what bounds the recursion of
  // this copy.
  if (auto it = m.find("metadata"); it != m.end()) r.metadata = *it;

  std::optional<RawArtifact> chosen;
  if (auto it = m.find("artifacts"); it != m.end() && !it->is_null()) {
    if (!it->is_array()) return core::fail(manifestError("artifacts is not a list"));
    // The loop goes on after a match, so a malformed later entry still fails the manifest whatever
    // the platform.
    for (size_t i = 0; i < it->size(); ++i) {
      auto raw = rawArtifact((*it)[i], i);
      if (!raw) return core::fail(raw.error());
      // Order decides, not closeness: an entry with neither platform nor arch placed first wins
      // over a later one naming the target exactly.
      if (!chosen && platformMatches(raw->platform, target.os) &&
          archMatches(raw->arch, target.arch))
        chosen = std::move(*raw);
    }
  }
  // A missing, null or empty list ends here too, with the same error as a list without a match.
  if (!chosen)
    return core::fail(manifestError(fmt::format("no artifact for {}/{}", target.os, target.arch)));
  auto a = finishArtifact(std::move(*chosen), manifestUrl, target);
  if (!a) return core::fail(a.error());
  r.artifact = std::move(*a);
  return r;
}

// The raw digest and signature bytes are left out, as JSON text cannot carry arbitrary bytes.
core::Json releaseJson(const Release& r) {
  Json a = Json::object();
  a["url"] = r.artifact.url;
  a["filename"] = r.artifact.filename;
  a["filetype"] = r.artifact.filetype;
  a["size"] = r.artifact.size;
  a["platform"] = r.artifact.platform;
  a["arch"] = r.artifact.arch;
  // Says "sha256" even when the manifest gave no digest, since that is the default of the field.
  a["digestAlgo"] = digestAlgoName(r.artifact.digestAlgo);
  a["signatureAlgo"] = signatureAlgoName(r.artifact.signatureAlgo);
  Json j = Json::object();
  j["version"] = r.version;
  j["name"] = r.name;
  j["notes"] = r.notes;
  j["channel"] = r.channel;
  // The key is present either way, with null for no usable time.
  j["publishedAt"] = r.publishedAt ? Json(core::formatRFC3339UTC(*r.publishedAt)) : Json(nullptr);
  // True when the manifest carries a signature, which says nothing about whether it was verified.
  j["signed"] = r.isSigned();
  j["artifact"] = std::move(a);
  j["metadata"] = r.metadata;
  return j;
}

}  // namespace updater
