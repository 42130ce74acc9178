/*
 * Runs a WebSocket client connection whose blocking calls are carried out as asynchronous
 * operations on one thread owned by the connection. Dialling resolves, connects, does the TLS
 * handshake if wanted and then upgrades; those steps, like read, write and close, go through
 * runOp, which posts the start to that thread and waits. When a context ends, abortNow closes the
 * socket there, which makes the pending operation complete with an error. An aborted connection
 * stays unusable, as runOp refuses further operations.
 */
#include "scribe/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.h"

namespace scribe::ws {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// Library messages start with a capital; the project's texts are lower case.
std::string lowerFirst(std::string s) {
  // Two leading capitals are taken for an abbreviation and kept: "Operation canceled" becomes
  // "operation canceled", but "SSL error" stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

std::string ecText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::errnoText(ec.value());
  if (ec == net::error::eof) return "connection closed without a close message";
  if (ec == ssl::error::stream_truncated) return "connection cut inside the tls stream";
  if (ec == websocket::error::upgrade_declined) return "bad handshake";
  return lowerFirst(ec.message());
}

using PlainStream = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream, whose close the WebSocket layer knows (boost/beast/websocket/ssl.hpp).
using TLSStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Stream selects the plain or the TLS variant at compile time. Only the connection's thread
// touches aborted_, so it needs no lock.
template <class Stream>
class ConnImpl final : public Conn {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  ConnImpl(size_t readLimit)
      : work_(net::make_work_guard(ioc_)), resolver_(ioc_), limit_(readLimit) {
    if constexpr (kTLS) {
      sslctx_.emplace(ssl::context::tls_client);
      error_code ec;
      // The system's trust store; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR when set.
      sslctx_->set_default_verify_paths(ec);
      // Makes the handshake fail on a certificate that does not chain to the trust store. The host
      // name check is set per connection in dial.
      sslctx_->set_verify_mode(ssl::verify_peer, ec);
      ws_.emplace(ioc_, *sslctx_);
    } else {
      ws_.emplace(ioc_);
    }
    // Started last, once ws_ exists, because posted handlers use it. The work guard keeps run()
    // from returning while nothing is pending.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~ConnImpl() override {
    // The abort makes pending operations complete, dropping the guard then lets run() return once
    // its queue is empty, and the join keeps the members alive until the thread has stopped using
    // them.
    net::post(ioc_, [this] { abortNow(); });
    work_.reset();
    thread_.join();
  }

  // Starts an operation on the connection's thread and waits for its completion; an ending
  // context tears the connection down, which completes the operation with an error.
  template <class Start>
  error_code runOp(const core::Context& ctx, Start start) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    // start is captured by reference, which holds because this function does not return before the
    // promise is set, and that happens only on the posted work's path.
    net::post(ioc_, [this, &start, done] {
      // An abort may have run between two operations. Without this check a connect started after
      // it would open a new socket that the abort no longer reaches.
      if (aborted_) {
        done->set_value(net::error::operation_aborted);
        return;
      }
      // The extra parameters swallow what some operations report besides the error, such as a byte
      // count, so one handler fits them.
      start([done](error_code ec, auto&&...) { done->set_value(ec); });
    });
    // The callback only posts, because a context can end on another thread and abortNow belongs to
    // the connection's thread.
    auto reg = ctx.onDone([this] { net::post(ioc_, [this] { abortNow(); }); });
    fut.wait();
    return fut.get();
  }

  std::expected<void, DialFailure> dial(const core::Context& parent, const DialOptions& o) {
    // The steps below share this one limit: with 15 s, a connect that took 10 s leaves 5 s for the
    // handshakes.
    auto [ctx, cancel] = parent.withTimeout(o.timeout);
    std::string where = o.host + ":" + o.port;
    auto failure = [&](std::string step, const error_code& ec) -> DialFailure {
      // A context that ended shows up in ec merely as a cancelled operation, so its own error
      // takes precedence. If the parent is still running, it was the dial's limit that expired,
      // and the text says so.
      if (auto e = ctx.err()) {
        if (!parent.done())
          return {core::Error(fmt::format("dial {}: timed out after {}", where,
                                          core::log::formatDuration(o.timeout)),
                              *e)};
        return {core::wrapf(*e, "dial {}", where)};
      }
      return {core::Error(fmt::format("dial {}: {}{}", where, step, ecText(ec)))};
    };

    tcp::resolver::results_type endpoints;
    error_code ec = runOp(ctx, [&](auto h) {
      resolver_.async_resolve(o.host, o.port,
                              [&endpoints, h](const error_code& e, tcp::resolver::results_type r) {
                                // Stored before h is called, since h wakes the caller, which goes
                                // on to use endpoints.
                                endpoints = std::move(r);
                                h(e);
                              });
    });
    if (ec) return std::unexpected(failure("resolve: ", ec));

    ec = runOp(ctx, [&](auto h) { beast::get_lowest_layer(*ws_).async_connect(endpoints, h); });
    if (ec) return std::unexpected(failure("", ec));

    if constexpr (kTLS) {
      SSL* ssl = ws_->next_layer().native_handle();
      ec = runOp(ctx, [&](auto h) {
        error_code ipErr;
        // Parsing serves as the test for an address literal: a host that parses is matched against
        // the certificate's IP entries, any other against its names. Both must be set before the
        // handshake, which does the verification.
        net::ip::make_address(o.host, ipErr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!ipErr) {
          X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
        } else {
          // SNI carries names only, never address literals.
          SSL_set_tlsext_host_name(ssl, o.host.c_str());
          // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com"
          // cannot.
          X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0);
        }
        ws_->next_layer().async_handshake(ssl::stream_base::client, h);
      });
      if (ec) {
        long verify = SSL_get_verify_result(ssl);
        // Prefers the certificate's own reason to the general handshake error, unless the context
        // ended, in which case failure() reports that.
        if (!ctx.done() && verify != X509_V_OK)
          return std::unexpected(DialFailure{
              core::Error(fmt::format("dial {}: tls handshake: certificate verify failed: {}",
                                      where, X509_verify_cert_error_string(verify)))});
        return std::unexpected(failure("tls handshake: ", ec));
      }
    }

    // Has to be set before the upgrade request is built. set replaces a field of the same name, so
    // of repeated headers the last one remains.
    ws_->set_option(
        websocket::stream_base::decorator([headers = o.headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    // The Host header omits the port only if it is the scheme's default: TLS on 443 sends the bare
    // host, TLS on 8443 sends "host:8443".
    bool defaultPort = o.port == (kTLS ? "443" : "80");
    std::string hostHeader = defaultPort ? o.host : where;
    websocket::response_type res;
    ec = runOp(ctx, [&](auto h) { ws_->async_handshake(res, hostHeader, o.target, h); });
    if (ec) {
      DialFailure f = failure("", ec);
      if (!ctx.done() && res.result_int() != 0 && res.result_int() != 101) {
        f.statusLine = fmt::format("{} {}", res.result_int(), std::string(res.reason()));
        f.err = core::Error(fmt::format("dial {}: bad handshake: {}", where, f.statusLine));
        f.body = res.body();
      }
      return std::unexpected(std::move(f));
    }
    return {};
  }

  core::Result<std::string> read(const core::Context& ctx) override {
    beast::flat_buffer buf;
    bool tooBig = false;
    error_code ec = runOp(ctx, [&](auto h) { readSome(buf, tooBig, std::move(h)); });
    // Tested before ec because the oversize path also tears the connection down; this way the
    // error names the limit.
    if (tooBig) return core::failf("read message: larger than {} bytes", limit_);
    if (ec) {
      if (auto e = ctx.err()) return core::fail(core::wrapf(*e, "read message"));
      if (ec == websocket::error::closed) {
        const auto& r = ws_->reason();
        // Code 1000 with reason "bye" gives "(1000 bye)", without a reason "(1000)".
        return core::failf("connection closed by the service ({}{}{})", r.code,
                           r.reason.empty() ? "" : " ",
                           std::string(r.reason.data(), r.reason.size()));
      }
      return core::failf("read message: {}", ecText(ec));
    }
    return beast::buffers_to_string(buf.data());
  }

  core::Status write(const core::Context& ctx, std::string_view text) override {
    error_code ec = runOp(ctx, [&](auto h) {
      // Set inside the operation so that it runs on the connection's thread, where a read may be
      // in progress. The buffer only refers to text, which stays valid because runOp blocks until
      // the write completes.
      ws_->text(true);
      ws_->async_write(net::buffer(text.data(), text.size()), h);
    });
    if (ec) {
      if (auto e = ctx.err()) return core::fail(core::wrapf(*e, "write message"));
      return core::failf("write message: {}", ecText(ec));
    }
    return {};
  }

  void close(uint16_t code, std::chrono::milliseconds wait) override {
    auto [ctx, cancel] = core::Context::background().withTimeout(wait);
    // The result is dropped, since the connection is torn down whether or not the peer answered in
    // time. Later operations then end with operation_aborted.
    runOp(ctx, [&](auto h) { ws_->async_close(websocket::close_reason(code), h); });
    net::post(ioc_, [this] { abortNow(); });
  }

 private:
  // Reads frames until the message is complete. The size limit is checked here rather than by
  // the stream, which would first try a polite close with a peer that is still sending; an
  // oversized message tears the connection down at once.
  template <class Handler>
  void readSome(beast::flat_buffer& buf, bool& tooBig, Handler h) {
    ws_->async_read_some(buf.prepare(65536),
                         [this, &buf, &tooBig, h](error_code ec, size_t n) mutable {
                           buf.commit(n);
                           if (ec) return h(ec);
                           // The total is checked after each chunk of at most 65536 bytes, so the
                           // buffer can pass the limit by up to one chunk before the read fails. A
                           // message of exactly limit_ bytes is accepted.
                           if (buf.size() > limit_) {
                             tooBig = true;
                             abortNow();
                             return h(error_code(websocket::error::message_too_big));
                           }
                           if (ws_->is_message_done()) return h(ec);
                           readSome(buf, tooBig, std::move(h));
                         });
  }

  // Connection's thread only.
  void abortNow() {
    aborted_ = true;
    // Ends a lookup that is still running, when there is no open socket to close. This function
    // can run more than once, as after close and again in the destructor; the error_code overload
    // keeps a repeated close from throwing.
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  // Declared first, and so destroyed last, because the guard, resolver and stream refer to it.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_;
  std::optional<ssl::context> sslctx_;
  std::optional<Stream> ws_;
  size_t limit_;
  bool aborted_ = false;
  std::thread thread_;
};

template <class Stream>
std::expected<std::unique_ptr<Conn>, DialFailure> dialWith(const core::Context& ctx,
                                                           const DialOptions& opts) {
  auto conn = std::make_unique<ConnImpl<Stream>>(opts.readLimit);
  // On failure conn is destroyed on return, which also stops and joins its thread.
  if (auto d = conn->dial(ctx, opts); !d) return std::unexpected(std::move(d.error()));
  return conn;
}

}  // namespace

std::expected<std::unique_ptr<Conn>, DialFailure> dial(const core::Context& ctx,
                                                       const DialOptions& opts) {
  // Setup can throw, for example when the thread cannot be started; such an exception becomes a
  // DialFailure with no status line or body.
  try {
    if (opts.tls) return dialWith<TLSStream>(ctx, opts);
    return dialWith<PlainStream>(ctx, opts);
  } catch (const std::exception& e) {
    return std::unexpected(
        DialFailure{core::Error(fmt::format("dial {}:{}: {}", opts.host, opts.port, e.what()))});
  }
}

}  // namespace scribe::ws
