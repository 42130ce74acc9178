// The Windows half of tls.h: the certificate store, read with Crypt32, into OpenSSL's store.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/log.h"
#include "core/tls.h"
#include "core/winapi.h"

namespace core::tls {

namespace {

struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Windows can restrict what a stored root is trusted for; one not meant for server
// authentication is no anchor for TLS.
bool trustedForServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size))
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  std::vector<unsigned char> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size))
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  // No usage listed: good for every use when the certificate and its properties name none,
  // good for none otherwise.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

enum class Role { Anchors, Intermediates };

Status addStore(X509_STORE* into, const wchar_t* name, Role role) {
  std::unique_ptr<void, StoreCloser> store(CertOpenSystemStoreW(0, name));
  if (!store) {
    DWORD err = GetLastError();
    return failf("open the system certificate store {}: {}", win::narrow(name),
                 win::win32ErrorText(err));
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.get(), cert))) {
    if (!(cert->dwCertEncodingType & X509_ASN_ENCODING)) continue;
    if (role == Role::Anchors && !trustedForServers(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    std::unique_ptr<X509, X509Free> x(
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)));
    // A certificate OpenSSL cannot read is skipped, not the whole store.
    if (!x) continue;
    // OpenSSL takes every certificate of its store as trusted; a self-signed one found among
    // the intermediates would become an anchor that Windows itself does not trust.
    if (role == Role::Intermediates && (X509_get_extension_flags(x.get()) & EXFLAG_SS)) continue;
    X509_STORE_add_cert(into, x.get());
  }
  return {};
}

CURLcode onSslContext(CURL*, void* sslctx, void*) {
  auto st = trustSystemAuthorities(static_cast<SSL_CTX*>(sslctx));
  if (st) return CURLE_OK;
  log::warn("https: no trusted certificate authorities", {{"error", st.error()}});
  return CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Status trustSystemAuthorities(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto anchors = addStore(store, L"ROOT", Role::Anchors);
  // Without intermediates only servers that send their whole chain are reached; that is no
  // reason to refuse the rest.
  (void)addStore(store, L"CA", Role::Intermediates);
  // Certificates OpenSSL could not read, or had already, leave errors behind that a later
  // handshake would report as its own.
  ERR_clear_error();
  return anchors;
}

// Through the context callback rather than curl's own CURLSSLOPT_NATIVE_CA, which adds the store
// beside the bundle path curl was built with instead of replacing it, and reads the store with
// other rules than the WebSocket client: with one reader both clients trust exactly the same
// servers (the same usage and self-signed checks, the same skipping of unreadable certificates).
void trustSystemAuthorities(CURL* easy) {
  // The bundle path curl was built with names a file of the build machine; no CA file at all,
  // the store's certificates are added to each new connection's context instead.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  // A cached store would keep a certificate trusted after it left the system store.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
}

}  // namespace core::tls
