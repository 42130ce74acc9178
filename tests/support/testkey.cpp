/*
 * Makes Ed25519 key pairs and signs with them through OpenSSL's EVP interface. Generating fills in
 * both the private key object and the PEM text of its public half. The two signing methods share
 * one routine and differ in the parameters they pass to it; a failed key generation or signature
 * throws.
 */
#include "support/testkey.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/pem.h>

namespace testsupport {

namespace {

std::string signWith(EVP_PKEY* k, std::string_view msg, const OSSL_PARAM* params) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // The digest name stays null because Ed25519 does its own hashing, and the message goes in as
  // one piece for the same reason.
  bool ok = EVP_DigestSignInit_ex(md, nullptr, nullptr, nullptr, nullptr, k, params) == 1 &&
            EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("test key: signing failed");
  return std::string(reinterpret_cast<char*>(sig), n);
}

}  // namespace

TestKey TestKey::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("test key: keygen failed");
  TestKey t;
  t.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  t.publicPem_.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return t;
}

std::string TestKey::sign(std::string_view msg) const {
  return signWith(static_cast<EVP_PKEY*>(key_.get()), msg, nullptr);
}

std::string TestKey::signPh(std::string_view msg) const {
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  char instance[] = "Ed25519ph";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("instance", instance, 0),
                         OSSL_PARAM_construct_end()};
  return signWith(static_cast<EVP_PKEY*>(key_.get()), msg, params);
#else
  (void)msg;
  return {};
#endif
}

}  // namespace testsupport
