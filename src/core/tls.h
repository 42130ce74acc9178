// Which certificate authorities a TLS client believes: one place for the HTTP client (curl with
// OpenSSL) and the WebSocket client (OpenSSL), so that both trust the same servers. Host names
// are checked by each client against the certificate; this only decides the anchors.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include "core/error.h"

namespace core::tls {

// Makes ctx trust the system's certificate authorities.
// Linux: OpenSSL's default locations, the system bundle (SSL_CERT_FILE and SSL_CERT_DIR when
// set). Windows: the certificate store, read again on every call so that a certificate added to
// or removed from it counts from the next connection on: the ROOT store's certificates meant for
// server authentication are the anchors; the CA store's intermediates only help build chains.
Status trustSystemAuthorities(SSL_CTX* ctx);

// Gives a curl handle (OpenSSL backend) the same trust. Linux: curl's own system bundle, as
// configured when curl was built. Windows: trustSystemAuthorities() on each new connection's
// context, instead of the bundle path curl was built with.
void trustSystemAuthorities(CURL* easy);

}  // namespace core::tls
