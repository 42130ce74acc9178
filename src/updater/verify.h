// Checks of a downloaded build: its digest, computed while it streams in, and the Ed25519
// signature made with the update-signing key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/manifest.h"

namespace updater {

// An Ed25519 public key.
class PublicKey {
 public:
  // A PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) holding an Ed25519 key.
  static core::Result<PublicKey> fromPem(std::string_view pem);
  void* handle() const { return key_.get(); }  // the EVP_PKEY

 private:
  std::shared_ptr<void> key_;
};

// A streaming SHA-256 or SHA-512.
class Hasher {
 public:
  explicit Hasher(DigestAlgo algo);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data);
  // The raw digest; the hasher is spent afterwards.
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Compares the digest computed from the download with the manifest's.
core::Status checkDigest(DigestAlgo algo, std::string_view want, std::string_view got);

// Ed25519 (RFC 8032) over `message`: for "ed25519" releases the raw digest bytes.
core::Status verifyEd25519(const PublicKey& key, std::string_view message,
                           std::string_view signature);
// Ed25519ph (RFC 8032) of `message`, whose SHA-512 is the prehash: for "ed25519ph" releases
// the downloaded build itself, whose sha512 digest has already been checked.
core::Status verifyEd25519ph(const PublicKey& key, std::string_view message,
                             std::string_view signature);
// Whether this build's OpenSSL offers Ed25519ph (the "instance" parameter, OpenSSL 3.2 on).
bool ed25519phAvailable();

// The text of a failed signature check.
inline constexpr std::string_view kBadSignature =
    "artifact signature does not verify with the update-signing key";

}  // namespace updater
