/*
 * Puts a test authority and a server certificate signed by it into a directory as PEM files. The
 * authority is loaded when both its files exist and made otherwise, so clients that trust it can
 * go on doing so across calls, while the server's key and certificate are new each time. OpenSSL
 * objects are held by owning pointers, so the early returns on errors release them.
 */
#include "sttserver/certs.h"

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.h"
#include "core/files.h"

namespace sttserver {
namespace {

// One deleter for three OpenSSL types, picked by overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

Key newKey() {
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds an extension from OpenSSL's configuration syntax. The context tells it which certificates
// to read: "hash" needs cert's public key to be set already, and "keyid:always" copies the
// issuer's subject key identifier, so the authority must have that extension first.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

core::Result<Cert> newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, long notBeforeSecs,
                           long notAfterSecs) {
  Cert c(X509_new());
  if (!c) return core::fail("certificate: out of memory");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  // The top bit is cleared below, so the serial's DER form needs no leading zero byte and stays
  // within 16 bytes.
  auto serial = core::randomBytes(16);
  if (!serial) return core::fail(serial.error());
  (*serial)[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Both times are offsets from now in seconds; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), notAfterSecs);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, which is why the subject is filled in first.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  return c;
}

// Writes cert if it is given, otherwise key, unencrypted and with a mode that lets only the owner
// read it.
core::Status writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (cert ? PEM_write_bio_X509(bio.get(), cert) != 1
           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return core::failf("certificate: encode {}", path);
  char* data = nullptr;
  // data points into the BIO's own memory, so bio has to live until the file is written.
  long n = BIO_get_mem_data(bio.get(), &data);
  return core::writeFileAtomic(path, std::string_view(data, static_cast<size_t>(n)),
                               cert ? 0644 : 0600);
}

core::Result<std::pair<Cert, Key>> loadAuthority(const CertFiles& f, const std::string& keyPath) {
  auto certPem = core::readFile(f.caCert, 1 << 20);
  auto keyPem = core::readFile(keyPath, 1 << 20);
  if (!certPem || !keyPem) return core::fail("certificate: cannot read the authority");
  Bio cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  Bio kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return core::failf("certificate: {} is not an authority", f.caCert);
  return std::pair<Cert, Key>{std::move(cert), std::move(key)};
}

}  // namespace

core::Result<CertFiles> makeCertificates(const std::string& dir, const CertOptions& opts) {
  if (auto st = core::makeDirs(dir, 0700); !st) return core::fail(st.error());
  CertFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string caKeyPath = dir + "/ca.key";
  constexpr long kDay = 86400;

  Cert caCert;
  Key caKey;
  // If either file is missing, a new pair is made, and certificates signed by the earlier
  // authority do not verify against it.
  if (std::filesystem::exists(f.caCert) && std::filesystem::exists(caKeyPath)) {
    auto ca = loadAuthority(f, caKeyPath);
    if (!ca) return core::fail(ca.error());
    caCert = std::move(ca->first);
    caKey = std::move(ca->second);
  } else {
    caKey = newKey();
    if (!caKey) return core::fail("certificate: key generation failed");
    // Valid from a day ago, which tolerates a client clock that is somewhat behind, to 3650 days
    // ahead.
    auto c = newCert("qorv test authority", caKey.get(), nullptr, -kDay, 3650 * kDay);
    if (!c) return core::fail(c.error());
    caCert = std::move(*c);
    // The signature covers the extensions, so signing comes after the last of them.
    if (!addExt(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExt(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExt(caCert.get(), caCert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(caCert.get(), caKey.get(), EVP_sha256()) == 0)
      return core::fail("certificate: signing the authority failed");
    if (auto st = writePem(caKeyPath, nullptr, caKey.get()); !st) return core::fail(st.error());
    if (auto st = writePem(f.caCert, caCert.get(), nullptr); !st) return core::fail(st.error());
  }

  Key key = newKey();
  if (!key) return core::fail("certificate: key generation failed");
  const std::string cn = opts.hosts.empty() ? "localhost" : opts.hosts.front();
  // The expired variant runs from 30 days ago to one day ago: its dates are in order, but the
  // period is over.
  auto c = opts.expired ? newCert(cn, key.get(), caCert.get(), -30 * kDay, -kDay)
                        : newCert(cn, key.get(), caCert.get(), -kDay, 365 * kDay);
  if (!c) return core::fail(c.error());
  std::string san;
  for (const auto& h : opts.hosts) {
    // An IPv4 or IPv6 address, as OpenSSL reads one for a certificate.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(h.c_str());
    bool ip = address != nullptr;
    ASN1_OCTET_STRING_free(address);
    if (!san.empty()) san += ',';
    san += (ip ? "IP:" : "DNS:") + h;
  }
  if ((!san.empty() && !addExt(c->get(), caCert.get(), NID_subject_alt_name, san)) ||
      !addExt(c->get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(c->get(), caCert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(c->get(), caCert.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(c->get(), caKey.get(), EVP_sha256()) == 0)
    return core::fail("certificate: signing the server certificate failed");
  if (auto st = writePem(f.serverKey, nullptr, key.get()); !st) return core::fail(st.error());
  if (auto st = writePem(f.serverCert, c->get(), nullptr); !st) return core::fail(st.error());
  return f;
}

}  // namespace sttserver
