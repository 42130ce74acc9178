// The HTTP client and the WebSocket client trust the same certificate authorities, the system's
// (core/tls.h), and check the host name; on Windows the authority is trusted through the
// certificate store of the test's own Wine prefix.
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/files.h"
#include "core/http.h"
#include "standin/loopback_server.h"
#include "sttserver/certs.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "wsclient/client.h"

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kHttpTrustsTheTestAuthority = true;
#else
// On Linux the HTTP client keeps curl's own bundle, which no environment variable changes:
// there only its refusals are checked.
constexpr bool kHttpTrustsTheTestAuthority = false;
#endif
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// A loopback TLS server with the given certificate: a plain request is answered "hello", a
// WebSocket upgrade is accepted and its first message echoed.
class TlsServer {
 public:
  explicit TlsServer(const sttserver::CertFiles& certs) : tls_(ssl::context::tls_server) {
    error_code ec;
    tls_.use_certificate_chain_file(certs.serverCert, ec);
    EXPECT_FALSE(ec) << ec.message();
    tls_.use_private_key_file(certs.serverKey, ssl::context::pem, ec);
    EXPECT_FALSE(ec) << ec.message();
    auto s = standin::LoopbackServer::start(
        [this](standin::LoopbackServer::Socket& socket) { serve(socket); });
    EXPECT_TRUE(s) << s.error().text();
    if (s) server_ = std::move(*s);
  }
  ~TlsServer() {
    if (server_) server_->stop();
  }
  std::string port() const { return server_ ? std::to_string(server_->port()) : "0"; }

 private:
  void serve(standin::LoopbackServer::Socket& socket) {
    ssl::stream<standin::LoopbackServer::Socket&> stream(socket, tls_);
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;  // the client refused the certificate
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    if (websocket::is_upgrade(req)) {
      websocket::stream<decltype(stream)&> ws(stream);
      ws.accept(req, ec);
      beast::flat_buffer msg;
      if (!ec) ws.read(msg, ec);
      if (!ec) ws.write(msg.data(), ec);
      if (!ec) ws.read(msg, ec);  // until the client closes
      return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.body() = "hello";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  ssl::context tls_;
  std::unique_ptr<standin::LoopbackServer> server_;
};

// The test authority trusted as each system is told to: on Windows added to the current user's
// Root store (and taken out of it again at the end), elsewhere named by SSL_CERT_FILE.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& caPem) {
#ifdef _WIN32
    addToRootStore(caPem);
#else
    env_.emplace("SSL_CERT_FILE", caPem);
#endif
  }
  ~TrustedAuthority() {
#ifdef _WIN32
    if (added_) {
      EXPECT_TRUE(CertDeleteCertificateFromStore(added_)) << GetLastError();
      commit();
    }
    if (store_) CertCloseStore(store_, 0);
#endif
  }
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;

 private:
#ifdef _WIN32
  void addToRootStore(const std::string& caPem) {
    auto pem = core::readFile(caPem, 1 << 20);
    ASSERT_TRUE(pem) << pem.error().text();
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    X509_free(cert);
    ASSERT_GT(n, 0);
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store_, nullptr) << GetLastError();
    BOOL added =
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    DWORD err = GetLastError();
    OPENSSL_free(der);
    ASSERT_TRUE(added) << "add the authority to the Root store: " << err;
    commit();
  }
  // Windows writes a change of a system store through at once, Wine only on a commit (or when
  // the store is closed); other handles see it after that.
  void commit() {
    EXPECT_TRUE(CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) << GetLastError();
  }

  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
#else
  std::optional<testsupport::ScopedEnv> env_;
#endif
};

// An HTTPS GET to host:port with a client of its own (no connection of an earlier try reused).
core::Result<core::http::Response> get(const std::string& host, const std::string& port) {
  core::http::Client client;
  return client.send(core::Context::background(),
                     {.url = "https://" + host + ":" + port + "/", .timeout = 30s});
}

// A wss dial to host:port and one message there and back.
core::Status talk(const std::string& host, const std::string& port) {
  auto conn = wsclient::dial(core::Context::background(),
                             {.tls = true, .host = host, .port = port, .timeout = 30s});
  if (!conn) return core::fail(conn.error().err);
  auto ctx = core::Context::background();
  if (auto st = (*conn)->write(ctx, "ping"); !st) return st;
  auto echo = (*conn)->read(ctx);
  if (!echo) return core::fail(echo.error());
  if (*echo != "ping") return core::failf("echo {}", core::quote(*echo));
  return (*conn)->close(ctx, 1000);
}

// Until the system trusts the authority both clients refuse its server; once it does, both
// reach it; once it no longer does, the next connections are refused again.
TEST(SystemTrust, APrivateAuthorityIsTrustedOnlyWhileTheSystemTrustsIt) {
  testsupport::TempDir dir("qorv-trust");
  auto certs = sttserver::makeCertificates(dir / "tls", {.hosts = {"127.0.0.1", "localhost"}});
  ASSERT_TRUE(certs) << certs.error().text();
  TlsServer server(*certs);
  const std::string port = server.port();

  auto refused = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto r = get("127.0.0.1", port);
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().text(), "Get \"https://127.0.0.1:" + port +
                                    "/\": SSL certificate problem: unable to get local issuer "
                                    "certificate");
    auto st = talk("127.0.0.1", port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "dial: tls handshake: certificate verify failed: unable to get local issuer "
              "certificate");
  };
  refused("before the authority is trusted");
  {
    TrustedAuthority trust(certs->caCert);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      if (kHttpTrustsTheTestAuthority) {
        auto r = get(host, port);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
      }
      auto st = talk(host, port);
      EXPECT_TRUE(st) << st.error().text();
    }
  }
  refused("after the authority is no longer trusted");
}

// A certificate of a trusted authority made out for another name is refused by both clients,
// whether the address or a name is dialled.
TEST(SystemTrust, ACertificateForAnotherHostIsRefusedFromATrustedAuthority) {
  testsupport::TempDir dir("qorv-trust");
  auto certs = sttserver::makeCertificates(dir / "tls", {.hosts = {"elsewhere.example"}});
  ASSERT_TRUE(certs) << certs.error().text();
  TlsServer server(*certs);
  const std::string port = server.port();
  TrustedAuthority trust(certs->caCert);

  struct Case {
    std::string host, wsReason;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "IP address mismatch"},
           {"localhost", "hostname mismatch"},
       }) {
    SCOPED_TRACE(c.host);
    if (kHttpTrustsTheTestAuthority) {
      auto r = get(c.host, port);
      ASSERT_FALSE(r) << r->status;
      EXPECT_EQ(r.error().text(),
                "Get \"https://" + c.host + ":" + port +
                    "/\": SSL: no alternative certificate subject name matches target host name '" +
                    c.host + "'");
    }
    auto st = talk(c.host, port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "dial: tls handshake: certificate verify failed: " + c.wsReason);
  }
}

}  // namespace
