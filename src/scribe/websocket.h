// A WebSocket client connection (ws:// or wss://) for the speech-to-text session: dialling with
// extra headers and a time limit, whole-message reads with a size limit, text writes, and the
// close handshake. Every wait honours a Context. TLS verifies the service's certificate against
// the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), checks the host name
// and sends it as SNI.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace scribe::ws {

struct DialOptions {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{15000};  // covers the whole dial, not the connection
  size_t readLimit = 1 << 20;                // larger incoming messages fail the read
};

// A failed dial; when the server answered the upgrade with an HTTP response, its status line and
// body (possibly empty) are kept.
struct DialFailure {
  core::Error err;
  std::string statusLine;
  std::string body;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole message, text or binary. One read at a time.
  virtual core::Result<std::string> read(const core::Context& ctx) = 0;
  // One text message. One write at a time; it may run alongside a read. A context that ends
  // during the write aborts the connection.
  virtual core::Status write(const core::Context& ctx, std::string_view text) = 0;
  // The close handshake with this code and an empty reason, waiting at most `wait`; then the
  // connection is torn down. No read or write may be in progress.
  virtual void close(uint16_t code, std::chrono::milliseconds wait) = 0;
};

std::expected<std::unique_ptr<Conn>, DialFailure> dial(const core::Context& ctx,
                                                       const DialOptions& opts);

}  // namespace scribe::ws
