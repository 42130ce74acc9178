#include "wsclient/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "core/tls.h"

namespace wsclient {

const core::Error& ErrMessageTooBig() {
  static const core::Error* e = new core::Error("message too big");
  return *e;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

std::string ecText(const error_code& ec) {
  if (ec == net::error::eof) return "connection closed without a close message";
  if (ec == ssl::error::stream_truncated) return "connection cut inside the tls stream";
  return core::lowerFirst(ec.message());
}

using PlainStream = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream, whose close the WebSocket layer knows (boost/beast/websocket/ssl.hpp).
using TLSStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One connection with a thread of its own that runs every operation; callers wait for their
// operation's completion or for their context, whichever comes first.
template <class Stream>
class ConnImpl final : public Conn {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  explicit ConnImpl(const DialOptions& o)
      : opts_(o), work_(net::make_work_guard(ioc_)), resolver_(ioc_) {
    if constexpr (kTLS) {
      sslctx_.emplace(ssl::context::tls_client);
      error_code ec;
      if (auto st = core::tls::trustSystemAuthorities(sslctx_->native_handle()); !st)
        trustErr_ = st.error();
      sslctx_->set_verify_mode(ssl::verify_peer, ec);
      ws_.emplace(ioc_, *sslctx_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~ConnImpl() override {
    net::post(ioc_, [this] { abortNow(); });
    work_.reset();
    thread_.join();
  }

  std::expected<void, DialFailure> dial(const core::Context& parent) {
    auto [ctx, cancel] = parent.withTimeout(opts_.timeout);
    // "dial: <step>: <why>", the step left out for the connection itself.
    auto failure = [&, &ctx = ctx](const std::string& step, const error_code& ec) -> DialFailure {
      const std::string prefix = step.empty() ? "dial" : "dial: " + step;
      if (auto e = ctx.err()) {
        if (!parent.done())
          return {core::Error(fmt::format("{}: timed out after {}", prefix,
                                          core::log::formatDuration(opts_.timeout)),
                              *e)};
        return {core::wrapf(*e, "{}", prefix)};
      }
      return {core::Error(fmt::format("{}: {}", prefix, ecText(ec)))};
    };

    const std::string lookup = "lookup " + opts_.host;
    tcp::resolver::results_type endpoints;
    error_code ec = runOp(ctx, [&](auto h) {
      resolver_.async_resolve(opts_.host, opts_.port,
                              [&endpoints, h](const error_code& e, tcp::resolver::results_type r) {
                                endpoints = std::move(r);
                                h(e);
                              });
    });
    if (ec) return std::unexpected(failure(lookup, ec));

    ec = runOp(ctx, [&](auto h) { beast::get_lowest_layer(*ws_).async_connect(endpoints, h); });
    if (ec) return std::unexpected(failure("", ec));

    if constexpr (kTLS) {
      if (trustErr_) return std::unexpected(DialFailure{core::wrapf(*trustErr_, "dial: tls")});
      SSL* ssl = ws_->next_layer().native_handle();
      ec = runOp(ctx, [&](auto h) {
        error_code ipErr;
        net::ip::make_address(opts_.host, ipErr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!ipErr) {
          X509_VERIFY_PARAM_set1_ip_asc(param, opts_.host.c_str());
        } else {
          // SNI carries names only, never address literals.
          SSL_set_tlsext_host_name(ssl, opts_.host.c_str());
          X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          X509_VERIFY_PARAM_set1_host(param, opts_.host.c_str(), 0);
        }
        ws_->next_layer().async_handshake(ssl::stream_base::client, h);
      });
      if (ec) {
        long verify = SSL_get_verify_result(ssl);
        if (!ctx.done() && verify != X509_V_OK)
          return std::unexpected(DialFailure{
              core::Error(fmt::format("dial: tls handshake: certificate verify failed: {}",
                                      X509_verify_cert_error_string(verify)))});
        return std::unexpected(failure("tls handshake", ec));
      }
    }

    ws_->set_option(
        websocket::stream_base::decorator([headers = opts_.headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    ws_->auto_fragment(false);
    bool defaultPort = opts_.port == (kTLS ? "443" : "80");
    std::string hostHeader = defaultPort ? opts_.host : opts_.host + ":" + opts_.port;
    websocket::response_type res;
    ec = runOp(ctx, [&](auto h) { ws_->async_handshake(res, hostHeader, opts_.target, h); });
    if (ec) {
      DialFailure f = failure("websocket handshake", ec);
      if (!ctx.done() && res.result_int() != 0 && res.result_int() != 101) {
        f.status = static_cast<int>(res.result_int());
        f.statusLine = fmt::format("{} {}", res.result_int(), std::string(res.reason()));
        f.err = core::Error("dial: websocket handshake: server answered " + f.statusLine);
        f.body = res.body();
      }
      return std::unexpected(std::move(f));
    }
    return {};
  }

  core::Result<std::string> read(const core::Context& ctx) override {
    // Wakes the wait below when the context ends; registered before the lock is taken because
    // it runs at once on a context that has already ended.
    auto reg = ctx.onDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    if (!ready_ && !reading_ && !ended_ && !ctx.done()) {
      reading_ = true;
      net::post(ioc_, [this] { readSome(); });
    }
    cv_.wait(lk, [&] { return ready_ || (ended_ && !reading_) || ctx.done(); });
    // A read's own failure goes to its reader, whatever ended the connection first.
    if (ready_) return std::exchange(ready_, std::nullopt).value();
    if (ended_ && !reading_) return core::fail(*ended_);
    lk.unlock();
    return core::fail(core::wrapf(ctx.err().value_or(core::ErrCanceled()), "read message"));
  }

  core::Status write(const core::Context& ctx, std::string_view text) override {
    if (auto e = endedError()) return core::fail(e->wrap("write message"));
    error_code ec = runOp(ctx, [&](auto h) {
      ws_->text(true);
      ws_->async_write(net::buffer(text.data(), text.size()), h);
    });
    if (ec) {
      core::Error err = ctx.err() ? core::wrapf(*ctx.err(), "write message")
                                  : core::Error("write message: " + ecText(ec));
      markEnded(err);
      return core::fail(err);
    }
    return {};
  }

  core::Status close(const core::Context& ctx, uint16_t code) override {
    if (ended()) {
      abort();
      return {};
    }
    error_code ec = runOp(ctx, [&](auto h) { ws_->async_close(websocket::close_reason(code), h); });
    abort();
    if (ec && ctx.err()) return core::fail(core::wrapf(*ctx.err(), "close"));
    if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted)
      return core::fail("close: " + ecText(ec));
    return {};
  }

  void abort() override {
    std::promise<void> done;
    net::post(ioc_, [this, &done] {
      abortNow();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool ended() const override {
    std::lock_guard lk(mu_);
    return ended_.has_value();
  }

  std::optional<CloseReason> closeReason() const override {
    std::lock_guard lk(mu_);
    return closeReason_;
  }

 private:
  // Starts an operation on the connection's thread and waits for its completion; an ending
  // context tears the connection down, which completes the operation with an error.
  template <class Start>
  error_code runOp(const core::Context& ctx, Start start) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, &start, done] {
      if (aborted_) {
        done->set_value(net::error::operation_aborted);
        return;
      }
      start([done](error_code ec, auto&&...) { done->set_value(ec); });
    });
    auto reg = ctx.onDone([this] { net::post(ioc_, [this] { abortNow(); }); });
    fut.wait();
    return fut.get();
  }

  std::optional<core::Error> endedError() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

  void markEnded(const core::Error& why) {
    {
      std::lock_guard lk(mu_);
      if (!ended_) ended_ = why;
    }
    cv_.notify_all();
  }

  // Connection's thread only. Reads frames until the message is complete. The size limit is
  // checked here rather than by the stream, which would first try a polite close with a peer
  // that is still sending; an oversized message tears the connection down at once.
  void readSome() {
    if (aborted_) return finishRead(net::error::operation_aborted, false);
    ws_->async_read_some(rbuf_.prepare(65536), [this](error_code ec, size_t n) {
      rbuf_.commit(n);
      if (ec) return finishRead(ec, false);
      if (rbuf_.size() > opts_.readLimit) {
        finishRead(websocket::error::message_too_big, true);
        return abortNow();
      }
      if (ws_->is_message_done()) return finishRead(ec, false);
      readSome();
    });
  }

  // Connection's thread only.
  void finishRead(const error_code& ec, bool tooBig) {
    std::optional<std::string> message;
    std::optional<core::Error> err;
    std::optional<CloseReason> closed;
    if (tooBig) {
      err = core::Error(fmt::format("read message: larger than {} bytes", opts_.readLimit),
                        ErrMessageTooBig());
    } else if (ec == websocket::error::closed) {
      const auto& r = ws_->reason();
      closed =
          CloseReason{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      err = core::Error(fmt::format("connection closed by {} ({}{}{})", opts_.peer, closed->code,
                                    closed->reason.empty() ? "" : " ", closed->reason));
    } else if (ec) {
      err = core::Error("read message: " + ecText(ec));
    } else {
      message = beast::buffers_to_string(rbuf_.data());
    }
    rbuf_.clear();
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      if (message) ready_ = std::move(*message);
      if (closed) closeReason_ = std::move(closed);
      // A read that fails ends the connection; the first reason to end it is the one kept for
      // later calls.
      if (err) {
        ready_ = core::Result<std::string>(std::unexpected(*err));
        if (!ended_) ended_ = std::move(err);
      }
    }
    cv_.notify_all();
  }

  // Connection's thread only.
  void abortNow() {
    if (!aborted_) {
      aborted_ = true;
      resolver_.cancel();
      error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
    markEnded(core::Error("connection closed"));
  }

  DialOptions opts_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_;
  std::optional<ssl::context> sslctx_;
  std::optional<core::Error> trustErr_;  // the system's authorities could not be read
  std::optional<Stream> ws_;
  beast::flat_buffer rbuf_;  // connection's thread only
  bool aborted_ = false;     // connection's thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;  // a read runs on the connection's thread
  // What the last read brought (a message or why it failed), not yet taken.
  std::optional<core::Result<std::string>> ready_;
  std::optional<core::Error> ended_;        // why the connection ended
  std::optional<CloseReason> closeReason_;  // the peer's close message

  std::thread thread_;
};

template <class Stream>
std::expected<std::unique_ptr<Conn>, DialFailure> dialWith(const core::Context& ctx,
                                                           const DialOptions& opts) {
  auto conn = std::make_unique<ConnImpl<Stream>>(opts);
  if (auto d = conn->dial(ctx); !d) return std::unexpected(std::move(d.error()));
  return conn;
}

}  // namespace

std::expected<std::unique_ptr<Conn>, DialFailure> dial(const core::Context& ctx,
                                                       const DialOptions& opts) {
  try {
    if (opts.tls) return dialWith<TLSStream>(ctx, opts);
    return dialWith<PlainStream>(ctx, opts);
  } catch (const std::exception& e) {
    return std::unexpected(DialFailure{core::Error(fmt::format("dial: {}", e.what()))});
  }
}

}  // namespace wsclient
