#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/tls.h"

namespace core::tls {

Status trustSystemAuthorities(SSL_CTX* ctx) {
  // A missing default file or folder leaves the store empty: every server is then refused with
  // a verification error that says so, which is the answer a caller needs.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  return {};
}

void trustSystemAuthorities(CURL*) {}

}  // namespace core::tls
