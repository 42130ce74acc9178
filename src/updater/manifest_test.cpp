/*
 * Feeds parseManifest documents held in memory and checks the chosen artifact, the defaults, the
 * error texts and the JSON that releaseJson makes. One full and one minimal manifest pin the
 * values, and two tables cover the choice by target and the refusals. Parsing stops at the first
 * problem, so for a document with several faults the order of the checks decides which message is
 * expected. Digests are computed from short texts, while signatures are mere filler of the right
 * length, since parsing does not verify them.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace updater {
namespace {

// Relative addresses resolve against this one: a bare name replaces latest.json, and "../dl/x"
// climbs out of /companion/ to /dl/x.
const std::string kBase = "http://127.0.0.1:8787/companion/latest.json";
const Target kLinux{"linux", "amd64"};

// Strips the padding to show that digests are accepted without it. The 64 bytes of a SHA-512
// digest encode to 88 characters, of which the last two are "=", so 86 remain.
std::string b64NoPad(std::string_view raw) {
  std::string s = core::base64Encode(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(ManifestTest, FullReleaseWithDefaults) {
  std::string digest = core::sha512("build");
  std::string sig(64, '\x01');
  // Of the three artifacts, the first fails on the platform. The second matches although it says
  // "Linux" and "x86_64", through case folding and the alias for amd64. The third would match as
  // well but comes later, so its address must not appear in the result.
  std::string body = R"({
    "schemaVersion": 1, "version": "v1.4.0-rc.2", "channel": "beta", "name": "Autumn",
    "notes": "fixes", "publishedAt": "2026-10-01T12:30:00+02:00", "unknown": [1, 2],
    "metadata": {"k": "v"},
    "artifacts": [
      {"url": "https://x/mac.zip", "platform": "darwin", "arch": "amd64"},
      {"url": "../dl/Qorv-Companion.BIN?sig=abc", "platform": "Linux", "arch": "x86_64",
       "size": 5, "digestAlgo": "sha512", "digest": ")" +
                     b64NoPad(digest) + R"(", "signatureAlgo": "ed25519",
       "signature": ")" +
                     core::base64Encode(sig) + R"("},
      {"url": "https://x/second-linux", "platform": "linux"}
    ]})";
  auto r = parseManifest(body, kBase, kLinux);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->version, "1.4.0-rc.2");
  EXPECT_EQ(r->semver.prerelease, (std::vector<std::string>{"rc", "2"}));
  EXPECT_EQ(r->channel, "beta");
  EXPECT_EQ(r->name, "Autumn");
  ASSERT_TRUE(r->publishedAt.has_value());
  // 12:30 at an offset of +02:00 is 10:30 in UTC.
  EXPECT_EQ(core::formatRFC3339UTC(*r->publishedAt), "2026-10-01T10:30:00Z");
  EXPECT_EQ(r->metadata, core::Json::parse(R"({"k":"v"})"));
  const Artifact& a = r->artifact;
  EXPECT_EQ(a.url, "http://127.0.0.1:8787/dl/Qorv-Companion.BIN?sig=abc");
  // The name comes from the path of the address, so the query "?sig=abc" is not part of it. The
  // name keeps its capitals, while the type derived from it is lowercased.
  EXPECT_EQ(a.filename, "Qorv-Companion.BIN");
  EXPECT_EQ(a.filetype, "bin");
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.digestAlgo, DigestAlgo::Sha512);
  EXPECT_EQ(a.digest, digest);
  EXPECT_EQ(a.signatureAlgo, SignatureAlgo::Ed25519);
  EXPECT_EQ(a.signature, sig);
  EXPECT_TRUE(r->isSigned());

  auto j = releaseJson(*r);
  EXPECT_EQ(j["version"], "1.4.0-rc.2");
  EXPECT_EQ(j["signed"], true);
  EXPECT_EQ(j["publishedAt"], "2026-10-01T10:30:00Z");
  EXPECT_EQ(j["artifact"]["url"], a.url);
  // dump() throws on text that is not valid UTF-8, so this would fail if the raw digest or
  // signature bytes got into the payload.
  EXPECT_NO_THROW(j.dump());
}

TEST(ManifestTest, DefaultsOfAMinimalArtifact) {
  std::string d = core::sha256("x");
  auto r = parseManifest(R"({"version": "2.0.0", "publishedAt": "yesterday",
    "artifacts": [{"url": "qorv-companion", "digest": ")" +
                             core::base64Encode(d) + R"("}]})",
                         kBase, kLinux);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->publishedAt.has_value());  // does not parse: none
  EXPECT_EQ(r->artifact.url, "http://127.0.0.1:8787/companion/qorv-companion");
  EXPECT_EQ(r->artifact.filename, "qorv-companion");
  // The name has no dot, so there is no extension to derive a type from.
  EXPECT_EQ(r->artifact.filetype, "");
  EXPECT_EQ(r->artifact.digestAlgo, DigestAlgo::Sha256);  // empty algorithm means sha256
  EXPECT_EQ(r->artifact.digest, d);
  // A digest alone does not make a release signed; that takes a signature.
  EXPECT_FALSE(r->isSigned());
  EXPECT_EQ(releaseJson(*r)["publishedAt"], nullptr);
}

TEST(ManifestTest, ChoosesByPlatformAndArchitecture) {
  // The artifact urls are single letters, so the resolved address tells which entry was taken. In
  // the second row "a" names no platform but fails on arm64, and "b" matches because "AMD64" is
  // compared without regard to case.
  struct Case {
    Target target;
    const char* artifacts;
    const char* wantUrl;  // nullptr: no artifact
  } cases[] = {
      {kLinux, R"([{"url":"a","platform":"windows"},{"url":"b","platform":"LINUX","arch":"x64"}])",
       "b"},
      {kLinux, R"([{"url":"a","arch":"arm64"},{"url":"b","arch":"AMD64"}])", "b"},
      {kLinux, R"([{"url":"a"},{"url":"b","platform":"linux"}])", "a"},  // empty matches any
      {kLinux, R"([{"url":"a","platform":"macos"},{"url":"b","platform":"linux","arch":"arm64"}])",
       nullptr},
      {kLinux, R"([])", nullptr},
      {{"darwin", "amd64"},
       R"([{"url":"a","platform":"linux"},{"url":"b","platform":"OSX"}])",
       "b"},
      {{"darwin", "amd64"}, R"([{"url":"a","platform":"mac"}])", "a"},
      {{"darwin", "amd64"}, R"([{"url":"a","platform":"macOS","arch":"x86_64"}])", "a"},
  };
  for (const auto& c : cases) {
    auto r = parseManifest(std::string(R"({"version":"1.0.0","artifacts":)") + c.artifacts + "}",
                           "https://h/m/latest.json", c.target);
    if (c.wantUrl) {
      ASSERT_TRUE(r.has_value()) << c.artifacts << ": " << r.error().text();
      EXPECT_EQ(r->artifact.url, std::string("https://h/m/") + c.wantUrl) << c.artifacts;
    } else {
      // Having no matching build is an error, not an empty release, and the message names the
      // target that was asked for.
      ASSERT_FALSE(r.has_value()) << c.artifacts;
      EXPECT_EQ(r.error().text(),
                fmt::format("update manifest: no artifact for {}/{}", c.target.os, c.target.arch));
    }
  }
}

TEST(ManifestTest, Refusals) {
  std::string d256 = core::base64Encode(core::sha256("x"));
  std::string d512 = core::base64Encode(core::sha512("x"));
  std::string sig = core::base64Encode(std::string(64, 'S'));
  // Puts extra members after the url of a single artifact. The fields must therefore start with a
  // comma, and a row ending in an open string has to add the closing quote itself.
  auto art = [](std::string fields) {
    return R"({"version":"1.0.0","artifacts":[{"url":"app")" + fields + "}]}";
  };
  struct Case {
    // The row with 65 lists in metadata is refused at the 64th of them, because the enclosing
    // object is already level 1. The row of 100000 opening brackets is not valid JSON either, but
    // the depth check runs before the parser and so decides the message.
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"schemaVersion": 2, "version": "1.0.0", "artifacts": [{"url": "app"}]})",
       "update manifest: schema version 2 is newer than supported (1)"},
      // The schema is judged first: a newer document is not picked apart.
      {R"({"schemaVersion": 18446744073709551615, "version": []})",
       "update manifest: schema version 18446744073709551615 is newer than supported (1)"},
      {R"({"schemaVersion": "1", "version": "1.0.0"})",
       "update manifest: schemaVersion is not an integer"},
      {R"({"schemaVersion": 1.0, "version": "1.0.0"})",
       "update manifest: schemaVersion is not an integer"},
      {R"({"artifacts": [{"url": "app"}]})", "update manifest: version is missing"},
      {R"({"version": 3})", "update manifest: version is not a string"},
      {R"({"version": "1.0"})", "update manifest: invalid version \"1.0\": want MAJOR.MINOR.PATCH"},
      {R"([1])", "update manifest: not a JSON object"},
      {R"({"version": "1.0.0", "artifacts": {}})", "update manifest: artifacts is not a list"},
      {R"({"version": "1.0.0", "artifacts": ["app"]})",
       "update manifest: artifacts[0] is not an object"},
      {R"({"version": "1.0.0", "artifacts": [{"url": "a", "platform": "windows"}, {"url": 1}]})",
       "update manifest: artifacts[1].url is not a string"},
      {art(R"(,"size": "10")"), "update manifest: artifacts[0].size is not an integer"},
      {art(R"(,"size": -1)"), "update manifest: artifact for linux/amd64 has an invalid size -1"},
      {R"({"version": "1.0.0", "artifacts": [{"platform": "linux"}]})",
       "update manifest: artifact for linux/amd64 has no url"},
      {R"({"version": "1.0.0", "artifacts": [{"url": "file:///etc/passwd"}]})",
       "update manifest: artifact url \"file:///etc/passwd\" is not an http or https address"},
      {R"({"version": "1.0.0", "artifacts": [{"url": "ftp://h/app"}]})",
       "update manifest: artifact url \"ftp://h/app\" is not an http or https address"},
      {art(R"(,"digestAlgo": "md5")"), "update manifest: unknown digest algorithm \"md5\""},
      {art(R"(,"digest": "not base64!")"), "update manifest: digest: "},
      {art(R"(,"digestAlgo": "sha512", "digest": ")" + d256 + "\""),
       "update manifest: sha512 digest has 32 bytes, want 64"},
      {art(R"(,"digest": ")" + d256 + R"(", "signature": ")" + sig + "\""),
       "update manifest: signatureAlgo is required when a signature is present"},
      {art(R"(,"digest": ")" + d256 + R"(", "signatureAlgo": "rsa", "signature": ")" + sig + "\""),
       "update manifest: unknown signature algorithm \"rsa\""},
      {art(R"(,"digest": ")" + d256 + R"(", "signatureAlgo": "ed25519", "signature": "AAAA")"),
       "update manifest: signature has 3 bytes, want 64"},
      {art(R"(,"signatureAlgo": "ed25519", "signature": ")" + sig + "\""),
       "update manifest: signed artifact has no digest"},
      {art(R"(,"digest": ")" + d256 + R"(", "signatureAlgo": "ed25519ph", "signature": ")" + sig +
           "\""),
       "update manifest: ed25519ph signatures need a sha512 digest"},
      {"{\"version\": \"1.0.0\"", "update manifest: "},
      {std::string(100000, '['), "update manifest: nested deeper than 64 levels"},
      {R"({"version": "1.0.0", "metadata": )" + std::string(65, '[') + std::string(65, ']') + "}",
       "update manifest: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto r = parseManifest(c.body, kBase, kLinux);
    // The body is cut to 200 characters because one of the rows is 100000 long.
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 200);
    // Compared as a prefix, so rows can stop where the wording of the JSON parser or the base64
    // decoder would begin.
    EXPECT_TRUE(r.error().text().starts_with(c.want))
        << c.body.substr(0, 200) << "\n got: " << r.error().text();
  }
  // The same digest fields parse once they are consistent, with or without padding.
  auto ok =
      parseManifest(art(R"(,"digestAlgo": "SHA512", "digest": ")" + b64NoPad(core::sha512("x")) +
                        R"(", "signatureAlgo": "Ed25519ph", "signature": ")" + sig + "\""),
                    kBase, kLinux);
  // "SHA512" and "Ed25519ph" also show that algorithm names are matched without regard to case.
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->artifact.signatureAlgo, SignatureAlgo::Ed25519ph);
  // Encoding the stored bytes again gives the padded form, so nothing was lost by leaving the
  // padding out.
  EXPECT_EQ(core::base64Encode(ok->artifact.digest), d512);
}

// Each null here has to act like a missing member rather than a value of the wrong type, which
// would refuse the manifest.
TEST(ManifestTest, NullMembersCountAsAbsent) {
  auto r = parseManifest(R"({"schemaVersion": null, "version": "1.0.0", "name": null,
    "artifacts": [{"url": "app", "size": null, "signature": null, "digest": null}]})",
                         kBase, kLinux);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->artifact.size, 0);
  // A null signature does not call for a signatureAlgo or a digest, so the artifact parses as
  // unsigned.
  EXPECT_FALSE(r->isSigned());
}

}  // namespace
}  // namespace updater
