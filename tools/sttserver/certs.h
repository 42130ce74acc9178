// A test certificate authority and server certificates signed by it, so that clients can be
// made to trust the stand-in service through SSL_CERT_FILE.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace sttserver {

struct CertFiles {
  std::string caCert;      // <dir>/ca.pem: the authority's certificate, for SSL_CERT_FILE
  std::string serverCert;  // <dir>/server.pem
  std::string serverKey;   // <dir>/server.key
};

struct CertOptions {
  // Names the server certificate is valid for (DNS names or IP addresses).
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // A certificate whose validity ended yesterday.
  bool expired = false;
};

// Makes the authority in dir unless ca.pem and ca.key are there already (so that a client's
// trust stays valid across restarts), then a fresh server certificate and key for the hosts.
core::Result<CertFiles> makeCertificates(const std::string& dir, const CertOptions& opts = {});

}  // namespace sttserver
