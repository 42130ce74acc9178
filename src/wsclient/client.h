// The WebSocket client of the companion (ws:// and wss://): dialling with extra headers and a
// time limit, whole-message reads with a size limit, text writes and the close handshake. Every
// step, from the name lookup on, honours a core::Context. TLS verifies the peer's certificate
// against the system's authorities (core/tls.h), checks the host name or address and sends the
// name as SNI.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace wsclient {

struct DialOptions {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target = "/";  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  // Covers the whole dial (lookup, connection, TLS and the opening handshake), not the
  // connection's life.
  std::chrono::milliseconds timeout{15000};
  size_t readLimit = 1 << 20;  // a larger incoming message fails the read and ends the connection
  // Who is at the other end, as error texts name it ("connection closed by the peer (1000)").
  std::string peer = "the peer";
};

// A failed dial; when the peer answered the upgrade with an HTTP response other than 101, its
// status code, status line ("401 Unauthorized") and body (possibly empty) are kept.
struct DialFailure {
  core::Error err;
  int status = 0;
  std::string statusLine;
  std::string body;
};

// What the peer's close message said.
struct CloseReason {
  uint16_t code = 0;
  std::string reason;
};

// The cause of a read that failed because the message was larger than the read limit.
const core::Error& ErrMessageTooBig();

class Conn {
 public:
  virtual ~Conn() = default;

  // One whole message, text or binary; one read at a time. A context that ends first ends only
  // the wait: the message still being read is kept for the next read. Once the connection has
  // ended every read fails with the reason.
  virtual core::Result<std::string> read(const core::Context& ctx) = 0;
  // One text message; one write at a time, alongside a read if need be. A context that ends
  // during the write ends the connection (a message cut in half cannot be taken back).
  virtual core::Status write(const core::Context& ctx, std::string_view text) = 0;
  // The close handshake with this code and an empty reason, for as long as ctx allows; then the
  // connection is torn down. A read may be waiting meanwhile; it fails once the peer answers.
  virtual core::Status close(const core::Context& ctx, uint16_t code) = 0;
  // Tears the connection down at once.
  virtual void abort() = 0;

  // True once the connection has ended (the peer closed it, it broke, or it was torn down).
  virtual bool ended() const = 0;
  // The peer's close message, once one has arrived.
  virtual std::optional<CloseReason> closeReason() const = 0;
};

std::expected<std::unique_ptr<Conn>, DialFailure> dial(const core::Context& ctx,
                                                       const DialOptions& opts);

}  // namespace wsclient
