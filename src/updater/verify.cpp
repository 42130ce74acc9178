/*
 * Wraps OpenSSL for loading the update key, hashing a download as it streams in, and checking
 * digests and signatures. Both signature checks end in verifyWith and differ only in the
 * parameters they pass, which select plain Ed25519 or Ed25519ph. OpenSSL objects are held by
 * owners that free them, and OpenSSL's error queue is cleared after key parsing and verification.
 */
#include "updater/verify.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include "core/crypto.h"

namespace updater {

namespace {

// Borrowed pointer: the PublicKey still owns it, so it must not be freed here.
EVP_PKEY* pkeyOf(const PublicKey& k) {
  return static_cast<EVP_PKEY*>(k.handle());
}

// Frees the context on each return path of verifyWith.
struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

core::Status verifyWith(const PublicKey& key, std::string_view message, std::string_view sig,
                        const OSSL_PARAM* params) {
  // Checked first so that a wrong length gets its own message instead of kBadSignature.
  if (sig.size() != 64) return core::failf("signature has {} bytes, want 64", sig.size());
  MdCtx md;
  if (!md.p) return core::fail("signature check: out of memory");
  // No digest is named because Ed25519 does its own hashing; null params mean plain Ed25519.
  if (EVP_DigestVerifyInit_ex(md.p, nullptr, nullptr, nullptr, nullptr, pkeyOf(key), params) != 1) {
    ERR_clear_error();
    return core::fail("signature check: cannot set up ed25519 verification");
  }
  // Ed25519 verifies in one call over the whole message. Only 1 means a match; 0 and negative
  // results are both refused.
  int ok = EVP_DigestVerify(md.p, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (ok != 1) return core::fail(std::string(kBadSignature));
  return {};
}

}  // namespace

core::Result<PublicKey> PublicKey::fromPem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem must stay alive until the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return core::fail("update key: out of memory");
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!k) return core::fail("update key: not a PEM public key");
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return core::fail("update key: not an Ed25519 key");
  }
  PublicKey out;
  // Copies of a PublicKey share one EVP_PKEY, which is freed with the last of them.
  out.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

Hasher::Hasher(DigestAlgo algo) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_),
                    algo == DigestAlgo::Sha512 ? EVP_sha512() : EVP_sha256(), nullptr);
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Hasher::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  // The length is passed because raw digest bytes may include zeros: n is 32 for SHA-256 and 64
  // for SHA-512.
  return std::string(reinterpret_cast<char*>(out), n);
}

core::Status checkDigest(DigestAlgo algo, std::string_view want, std::string_view got) {
  if (want == got) return {};
  return core::failf("artifact digest mismatch: manifest has {} {}, download has {}",
                     digestAlgoName(algo), core::base64Encode(want), core::base64Encode(got));
}

core::Status verifyEd25519(const PublicKey& key, std::string_view message,
                           std::string_view signature) {
  return verifyWith(key, message, signature, nullptr);
}

bool ed25519phAvailable() {
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  // The headers were 3.2 or newer, but a shared library loaded at run time can be older, so its
  // version is asked too.
  return OpenSSL_version_num() >= 0x30200000L;
#else
  return false;
#endif
}

core::Status verifyEd25519ph(const PublicKey& key, std::string_view message,
                             std::string_view signature) {
  // OpenSSL before 3.2 has no Ed25519ph; never fall back to checking another scheme.
  if (!ed25519phAvailable())
    return core::failf("ed25519ph signatures need OpenSSL 3.2 or newer (this build has {})",
                       OpenSSL_version(OPENSSL_VERSION));
  // The parameter points at this array instead of copying it, so the array must outlive the
  // verifyWith call. Length 0 makes OpenSSL measure the string.
  char instance[] = "Ed25519ph";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("instance", instance, 0),
                         OSSL_PARAM_construct_end()};
  return verifyWith(key, message, signature, params);
}

}  // namespace updater
