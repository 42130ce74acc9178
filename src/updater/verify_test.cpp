/*
 * Tests signature checks, key loading and streaming digests. Signing keys are generated afresh in
 * each signature test, so no private key is stored here. The failure cases compare error texts as
 * well as the refusal where the reason matters, and the Ed25519ph test takes one of two paths
 * depending on what the OpenSSL in use supports.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "support/testkey.h"
#include "updater/key.h"

namespace updater {
namespace {

using testsupport::TestKey;

// One valid signature is accepted, then the key, the digest or the signature is changed in turn,
// so each refusal has a single cause.
TEST(VerifyTest, Ed25519OverTheDigest) {
  TestKey signer = TestKey::generate();
  TestKey other = TestKey::generate();
  auto key = PublicKey::fromPem(signer.publicPem());
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto wrong = PublicKey::fromPem(other.publicPem());
  ASSERT_TRUE(wrong.has_value());

  std::string digest = core::sha256("the build");
  std::string sig = signer.sign(digest);
  EXPECT_TRUE(verifyEd25519(*key, digest, sig).has_value());

  std::string flippedSig = sig;
  // One flipped bit keeps the length at 64, so the row gets past the size check and fails in the
  // verification itself.
  flippedSig[10] ^= 1;
  std::string otherDigest = core::sha256("another build");
  struct Case {
    const char* what;
    // Points at the keys loaded above, which outlive the table.
    const PublicKey* key;
    std::string digest, sig;
  } bad[] = {
      {"wrong key", &*wrong, digest, sig},
      {"other digest", &*key, otherDigest, sig},
      {"flipped signature bit", &*key, digest, flippedSig},
      {"signature over the build instead of its digest", &*key, digest, signer.sign("the build")},
  };
  for (const auto& c : bad) {
    auto r = verifyEd25519(*c.key, c.digest, c.sig);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kBadSignature) << c.what;
  }
  // 63 bytes stop at the size check, hence a different text from the rows above.
  EXPECT_EQ(verifyEd25519(*key, digest, sig.substr(0, 63)).error().text(),
            "signature has 63 bytes, want 64");
}

TEST(VerifyTest, Ed25519ph) {
  TestKey signer = TestKey::generate();
  auto key = PublicKey::fromPem(signer.publicPem());
  ASSERT_TRUE(key.has_value());
  std::string build = "the build";
  if (!ed25519phAvailable()) {
    // Without OpenSSL support the release is refused, never checked as something else.
    auto r = verifyEd25519ph(*key, build, std::string(64, 'x'));
    // The dummy signature has the right length of 64, so the refusal comes from the missing
    // support and not from the size check.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("ed25519ph signatures need OpenSSL 3.2 or newer"))
        << r.error().text();
    // Even a valid plain signature over the same bytes must not pass as Ed25519ph.
    auto pure = verifyEd25519ph(*key, build, signer.sign(build));
    EXPECT_FALSE(pure.has_value());
    return;
  }
  std::string sig = signer.signPh(build);
  EXPECT_TRUE(verifyEd25519ph(*key, build, sig).has_value());
  EXPECT_FALSE(verifyEd25519ph(*key, build + "!", sig).has_value());
  // Both schemes use the same key, but Ed25519ph signs a prehash under its own prefix, so a plain
  // signature does not verify.
  EXPECT_FALSE(verifyEd25519ph(*key, build, signer.sign(build)).has_value());
}

TEST(VerifyTest, KeyLoading) {
  // The built-in key: an Ed25519 SubjectPublicKeyInfo in PEM, 113 characters on three lines.
  EXPECT_EQ(kUpdatePublicKeyPem.size(), 113u);
  EXPECT_EQ(std::count(kUpdatePublicKeyPem.begin(), kUpdatePublicKeyPem.end(), '\n'), 3);
  EXPECT_TRUE(PublicKey::fromPem(kUpdatePublicKeyPem).has_value());

  // An EC P-256 public key is well-formed PEM but not Ed25519.
  const char* ecPem =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
      "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg==\n"
      "-----END PUBLIC KEY-----\n";
  // Parsing succeeds here and the key type check refuses it; the two cases below already fail in
  // parsing.
  EXPECT_EQ(PublicKey::fromPem(ecPem).error().text(), "update key: not an Ed25519 key");
  EXPECT_EQ(PublicKey::fromPem("").error().text(), "update key: not a PEM public key");
  EXPECT_EQ(PublicKey::fromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                .error()
                .text(),
            "update key: not a PEM public key");
}

TEST(VerifyTest, StreamingDigestsAndComparison) {
  for (auto algo : {DigestAlgo::Sha256, DigestAlgo::Sha512}) {
    Hasher h(algo);
    h.update("the ");
    // An empty chunk must leave the digest unchanged.
    h.update("");
    h.update("build");
    std::string want =
        algo == DigestAlgo::Sha256 ? core::sha256("the build") : core::sha512("the build");
    std::string got = h.finish();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(checkDigest(algo, want, got).has_value());
  }
  auto r = checkDigest(DigestAlgo::Sha256, core::sha256("a"), core::sha256("b"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the two digests follow in base64.
  EXPECT_TRUE(r.error().text().starts_with("artifact digest mismatch: manifest has sha256 "))
      << r.error().text();
}

}  // namespace
}  // namespace updater
