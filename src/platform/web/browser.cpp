#include "platform/web/browser.h"

#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "platform/assets.h"
#include "platform/calls.h"
#include "platform/openurl.h"
#include "platform/web/auth.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so that the
// loops below can test it and go on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr size_t kMaxCallBody = 4u << 20;
constexpr size_t kMaxHeaderBytes = 16u << 10;
// The read buffer of a connection: a header and the start of what follows it.
constexpr size_t kMaxReadBuffer = 2 * kMaxHeaderBytes;
// A connection that has shown the key may wait this long between requests, and a call's body
// and an answer this long to travel.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// After a refusal: how much of what the peer still sends is read and dropped, and for how long,
// so that a peer in the middle of sending gets the answer rather than a reset.
constexpr size_t kMaxDrainBytes = 64u << 10;
constexpr auto kDrainTimeout = std::chrono::seconds(1);
// Refused connections are logged at most this often, with their number.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// A page that stops reading its events is dropped rather than buffered without end.
constexpr size_t kMaxQueuedEvents = 10000;
// The number of the last event emitted before a call was answered (see Impl::seq).
constexpr const char* kSeqHeader = "X-Qorv-Seq";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  return res;
}

// What a person sees who opened the page without its key (a bookmark without "?k=", the
// address typed by hand): where the working address is, instead of a bare refusal.
Response keyMissingPage(const Request& req) {
  Response res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>qorv companion"
      "</title><style>body{background:#04050a;color:#d8dbe6;font:15px/1.5 sans-serif;"
      "max-width:36em;margin:4em auto;padding:0 1em}code{color:#ffce7a}</style></head><body>"
      "<h1>qorv companion</h1><p>This page opens only from the address the companion printed "
      "when it started, the line beginning with <code>ui: http://127.0.0.1:</code> and ending in "
      "<code>?k=…</code>. Open that address; starting the companion again prints it once more."
      "</p></body></html>\n";
  res.prepare_payload();
  return res;
}

// The key travels in the page's address: keep it out of Referer headers to other sites.
void commonHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
}

// Runs a UI call on the call runner and resumes on the caller's executor.
template <class Token>
auto asyncCall(CallRunner& runner, std::string request, Token&& token) {
  return asio::async_initiate<Token, void(std::string)>(
      [&runner](auto handler, std::string request) {
        // The executor is read before the handler is moved into the callback. Posting to it
        // resumes the coroutine on the io thread, whichever thread the runner calls back on, so
        // the session code needs no locks.
        auto ex = asio::get_associated_executor(handler);
        runner.submit(
            std::move(request), [handler = std::move(handler), ex](std::string reply) mutable {
              asio::post(ex, [handler = std::move(handler), reply = std::move(reply)]() mutable {
                std::move(handler)(std::move(reply));
              });
            });
      },
      token, std::move(request));
}

// One event connection. The peer set, events() and a running writeLoop() each hold a reference, so
// a peer erased from the set while a write is under way lives until that write has ended. The
// writing flag keeps to one writeLoop() per peer, because a websocket stream allows just one
// outstanding write.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> out;
  bool writing = false;
  bool closed = false;
};

// Ends a connection after a refusal was written: the sending side first, then a short, bounded
// read of what the peer still sends (a body nobody will look at), then the socket.
asio::awaitable<void> closeAfterRefusal(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTimeout);
  std::array<char, 4096> sink;
  for (size_t drained = 0; drained < kMaxDrainBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// Completion of a spawned connection task: a failure ends that connection only.
void logFailure(std::exception_ptr e) {
  // A null pointer means that the task ended normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    core::log::warn("browser shell: connection", {{"err", std::string_view(x.what())}});
  } catch (...) {
    core::log::warn("browser shell: connection", {{"err", "unknown failure"}});
  }
}

}  // namespace

struct BrowserShell::Impl {
  Impl(const companion::Services& services, Options o)
      : opts(o), runner(services), acceptor(ioc), signals(ioc, SIGINT, SIGTERM) {}

  Options opts;
  CallRunner runner;
  // Open connections and the refusals of those over the limit; io thread only. Declared before
  // the io context, whose end ends the connection tasks that count here.
  size_t connections = 0;
  size_t refusedSinceLog = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLog;
  // Declared before the work guard, acceptor and signal set, which are built on it and, as members
  // are destroyed in reverse order, go before it.
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning when no operation happens to be pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::thread io;
  uint16_t port = 0;
  std::string key;
  std::set<std::shared_ptr<Peer>> peers;  // touched on the io thread only

  // Every event carries a sequence number, and every call's answer the number of the last event
  // emitted before it, so that the page applies the events a call caused before its answer even
  // though they travel on another connection. Taken together with the post to the io thread, so
  // that events reach the peers in number order.
  std::mutex seqMu;
  uint64_t seq = 0;
  uint64_t currentSeq() {
    std::lock_guard lk(seqMu);
    return seq;
  }

  // Guards quitting and loopError, the two conditions run() waits for; the event numbers have
  // their own mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool quitting = false;
  std::optional<core::Error> loopError;

  std::string base() const { return fmt::format("http://127.0.0.1:{}/", port); }

  void requestQuit() {
    std::lock_guard lk(mu);
    quitting = true;
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        core::log::warn("browser shell: accept", {{"err", ec.message()}});
        asio::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
        continue;
      }
      if (connections >= opts.maxConnections) {
        refuseConnection(std::move(sock));
        continue;
      }
      asio::co_spawn(ioc, session(std::move(sock), ConnectionSlot(*this)), logFailure);
    }
  }

  // Over the limit: closed before a byte is read, so that many connections cost no more than
  // the limit's worth.
  void refuseConnection(tcp::socket sock) {
    beast::error_code ignored;
    sock.close(ignored);
    ++refusedSinceLog;
    auto now = std::chrono::steady_clock::now();
    if (lastRefusalLog && now - *lastRefusalLog < kRefusalLogInterval) return;
    core::log::warn("browser shell: too many connections; closing new ones",
                    {{"limit", opts.maxConnections}, {"closed", refusedSinceLog}});
    lastRefusalLog = now;
    refusedSinceLog = 0;
  }

  // Counts a connection as open from its acceptance to the end of its task.
  class ConnectionSlot {
   public:
    explicit ConnectionSlot(Impl& im) : im_(&im) { ++im.connections; }
    ConnectionSlot(ConnectionSlot&& o) noexcept : im_(std::exchange(o.im_, nullptr)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
      if (im_) --im_->connections;
    }

   private:
    Impl* im_;
  };

  // Host, Origin (when present), then the key as the route asks for it.
  enum class KeyFrom { PageOrCookie, Header, Query };
  bool authorized(const Request& req, KeyFrom from, bool* viaQuery) const {
    if (!hostAllowed(req[http::field::host], port)) return false;
    if (req.find(http::field::origin) != req.end() &&
        !originAllowed(req[http::field::origin], port)) {
      return false;
    }
    std::string_view target = req.target();
    switch (from) {
      case KeyFrom::Header:
        return keyEquals(req[kKeyHeader], key);
      case KeyFrom::Query: {
        auto k = queryParam(target, kKeyParam);
        return k && keyEquals(*k, key);
      }
      case KeyFrom::PageOrCookie: {
        if (auto k = queryParam(target, kKeyParam); k && keyEquals(*k, key)) {
          *viaQuery = true;
          return true;
        }
        auto c = cookieValue(req[http::field::cookie], kKeyCookie);
        return c && keyEquals(*c, key);
      }
    }
    return false;
  }

  // The answer to a request that may go no further, decided from its header alone; nullopt when
  // it may. viaQuery: the page's key came in the address (the answer then sets the cookie).
  std::optional<Response> refusal(const Request& head, bool* viaQuery) const {
    std::string_view path = targetPath(head.target());
    if (websocket::is_upgrade(head)) {
      if (path == "/events" && authorized(head, KeyFrom::Query, nullptr)) return std::nullopt;
      return plain(head, http::status::forbidden, "forbidden\n");
    }
    if (path == "/call") {
      if (authorized(head, KeyFrom::Header, nullptr)) return std::nullopt;
      return plain(head, http::status::forbidden, "forbidden\n");
    }
    if (authorized(head, KeyFrom::PageOrCookie, viaQuery)) return std::nullopt;
    // A person at the page itself gets told where the working address is; files and anything
    // else stay a bare refusal.
    bool ownPage = hostAllowed(head[http::field::host], port) &&
                   (head.find(http::field::origin) == head.end() ||
                    originAllowed(head[http::field::origin], port));
    if (ownPage && head.method() == http::verb::get && (path == "/" || path == "/index.html"))
      return keyMissingPage(head);
    return plain(head, http::status::forbidden, "forbidden\n");
  }

  // An authorised request (see refusal).
  asio::awaitable<Response> handle(Request req, bool viaQuery) {
    std::string_view path = targetPath(req.target());
    if (path == "/call") {
      if (req.method() != http::verb::post) {
        co_return plain(req, http::status::method_not_allowed, "use POST\n");
      }
      std::string reply = co_await asyncCall(runner, std::move(req.body()), asio::use_awaitable);
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.set(kSeqHeader, std::to_string(currentSeq()));
      commonHeaders(res);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply);
      res.prepare_payload();
      co_return res;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return plain(req, http::status::method_not_allowed, "use GET\n");
    }
    auto asset = path == "/events" ? std::nullopt : findAsset(path);
    if (!asset) co_return plain(req, http::status::not_found, "not found\n");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime);
    commonHeaders(res);
    if (viaQuery) {
      res.set(http::field::set_cookie,
              fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kKeyCookie, key));
    }
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(asset->bytes.size());
    } else {
      res.body() = std::string(asset->bytes);
      res.prepare_payload();
    }
    co_return res;
  }

  // One connection: each request's header is read first and decides (refusal) before any body
  // is read. Until a request has shown the key, the connection has opts.headerTimeout to send
  // its header and is closed after a refusal; a header is at most kMaxHeaderBytes and only a
  // call has a body (at most kMaxCallBody).
  asio::awaitable<void> session(tcp::socket sock, ConnectionSlot) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf(kMaxReadBuffer);
    bool trusted = false;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxCallBody);
      if (trusted) {
        stream.expires_after(kIdleTimeout);
      } else {
        stream.expires_after(opts.headerTimeout);
      }
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
      // A declared length over the limit ends the header's reading with its fields in place.
      std::optional<http::status> tooLarge;
      if (ec == http::error::body_limit) {
        tooLarge = http::status::payload_too_large;
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(stream,
                        plain(Request{http::verb::unknown, "/", 11},
                              http::status::request_header_fields_too_large, "header too large\n"));
        co_return;
      } else if (ec) {
        break;
      }
      const Request& head = parser.get();
      bool viaQuery = false;
      if (auto no = refusal(head, &viaQuery)) {
        co_await refuse(stream, std::move(*no));
        co_return;
      }
      if (!tooLarge && !parser.is_done() && targetPath(head.target()) != "/call")
        tooLarge = http::status::payload_too_large;
      if (tooLarge) {
        co_await refuse(stream, plain(head, *tooLarge, "too large\n"));
        co_return;
      }
      trusted = true;
      if (!parser.is_done()) {
        stream.expires_after(kBodyTimeout);
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
        if (bec == http::error::body_limit) {  // a chunked body that grew over the limit
          co_await refuse(stream,
                          plain(parser.get(), http::status::payload_too_large, "too large\n"));
          co_return;
        }
        if (bec) break;
      }
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        stream.expires_never();
        co_await events(std::move(stream), std::move(req));
        co_return;
      }
      Response res = co_await handle(std::move(req), viaQuery);
      // The call may have taken long: the answer's time starts now.
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Writes a refusal and ends the connection without reading further.
  static asio::awaitable<void> refuse(beast::tcp_stream& stream, Response res) {
    res.keep_alive(false);
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    if (ec) co_return;
    co_await closeAfterRefusal(stream);
  }

  asio::awaitable<void> events(beast::tcp_stream stream, Request req) {
    auto peer = std::make_shared<Peer>(std::move(stream));
    peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    peer->ws.read_message_max(4096);  // the page sends nothing but the close
    auto [ec] = co_await peer->ws.async_accept(req, kTuple);
    if (ec) co_return;
    // A new connection starts at the current number: what was emitted before it is not coming.
    send(peer, core::marshalJson(core::Json{{"seq", currentSeq()}}));
    peers.insert(peer);
    beast::flat_buffer buf;
    for (;;) {
      // The page sends nothing; reading notices the close and answers pings.
      auto [rec, n] = co_await peer->ws.async_read(buf, kTuple);
      if (rec) break;
      buf.consume(buf.size());
    }
    peer->closed = true;
    peers.erase(peer);
  }

  // Runs on the io thread. Queues the message and starts a writeLoop() if none is running; a
  // running one picks the message up. A peer with 10000 messages waiting is closed instead, which
  // makes the pending read in events() fail and removes it from the set.
  void send(const std::shared_ptr<Peer>& peer, const std::string& msg) {
    if (peer->closed) return;
    if (peer->out.size() >= kMaxQueuedEvents) {
      peer->closed = true;
      beast::get_lowest_layer(peer->ws).close();
      return;
    }
    peer->out.push_back(msg);
    if (peer->writing) return;
    peer->writing = true;
    asio::co_spawn(ioc, writeLoop(peer), logFailure);
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Peer> peer) {
    while (!peer->out.empty() && !peer->closed) {
      peer->ws.text(true);
      // The buffer points into the queue's front element. send() may append meanwhile, as
      // push_back on a deque leaves references valid; the element is popped after the write has
      // completed.
      auto [ec, n] = co_await peer->ws.async_write(asio::buffer(peer->out.front()), kTuple);
      if (ec) {
        peer->closed = true;
        break;
      }
      peer->out.pop_front();
    }
    peer->writing = false;
  }
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserShell::~BrowserShell() {
  tray_.reset();  // its menu calls into this shell
  impl_->runner.shutdown(std::chrono::seconds(5));
  asio::post(impl_->ioc, [im = impl_.get()] {
    beast::error_code ignored;
    im->acceptor.close(ignored);
    im->signals.cancel(ignored);
    for (const auto& p : im->peers) beast::get_lowest_layer(p->ws).close();
  });
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->io.joinable()) impl_->io.join();
}

core::Result<std::unique_ptr<BrowserShell>> BrowserShell::create(
    const companion::Services& services, Options opts) {
  auto impl = std::make_unique<Impl>(services, opts);
  auto key = core::randomHex(32);
  if (!key) return core::fail(key.error().wrap("browser shell: key"));
  impl->key = *key;
  beast::error_code ec;
  // Port 0 lets the system choose a free port, which is read back after binding. Each later step
  // runs only while ec is clear, so the first failure is the one reported.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failf("browser shell: listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();

  // Stays valid when the unique_ptr moves into the shell below, as the Impl itself does not move.
  // The error returns above come before the thread starts, so they leave nothing to join.
  Impl* im = impl.get();
  im->signals.async_wait([im](const beast::error_code& e, int) {
    if (!e) im->requestQuit();
  });
  asio::co_spawn(im->ioc, im->acceptLoop(), asio::detached);  // a failure here ends run()
  im->io = std::thread([im] {
    try {
      im->ioc.run();
    } catch (const std::exception& e) {
      std::lock_guard lk(im->mu);
      im->loopError = core::Error(fmt::format("browser shell: {}", e.what()));
      im->cv.notify_all();
    }
  });

  std::unique_ptr<BrowserShell> shell(new BrowserShell(std::move(impl)));
  if (opts.announce) {
    std::printf("ui: %s\n", shell->address().c_str());
    // Stdout is fully buffered when it is a pipe, and a program reading the address would
    // otherwise wait for it.
    std::fflush(stdout);
  }
  // Logs the base address, without the key.
  core::log::info("serving the ui to the browser", {{"url", im->base()}});
  return shell;
}

uint16_t BrowserShell::port() const {
  return impl_->port;
}

std::string BrowserShell::address() const {
  return fmt::format("{}?{}={}", impl_->base(), kKeyParam, impl_->key);
}

void BrowserShell::emit(std::string_view event, const core::Json& payload) {
  core::Json msg = core::Json::object();
  msg["event"] = event;
  msg["payload"] = payload;
  // Held until the post is done: otherwise one thread could take 4, another take 5 and post first,
  // and the peers would see 5 before 4. The text is built once for all peers.
  std::lock_guard lk(impl_->seqMu);
  msg["seq"] = ++impl_->seq;
  std::string text = core::marshalJson(msg);
  asio::post(impl_->ioc, [im = impl_.get(), text = std::move(text)] {
    // Copy: a failing send may drop a peer from the set.
    auto peers = im->peers;
    for (const auto& p : peers) im->send(p, text);
  });
}

void BrowserShell::showMain() {
  if (impl_->opts.openBrowser && haveDesktop()) {
    if (auto s = launchQuietly(address()); !s) {
      core::log::warn("browser shell: open the ui", {{"err", s.error()}});
    }
  }
}

void BrowserShell::createMainWindow(bool hidden) {
  if (!hidden) showMain();
}

core::Status BrowserShell::openURL(std::string_view url) {
  // Checked before the desktop test, so a refused address is neither opened nor logged as one to
  // open.
  if (auto s = checkBrowsable(url); !s) return s;
  // Without a desktop nobody could see a browser; the address is still logged for the user.
  if (!haveDesktop()) {
    core::log::info("open", {{"url", url}});
    return {};
  }
  return openInBrowser(url);
}

void BrowserShell::quit() {
  impl_->requestQuit();
}

core::Status BrowserShell::run() {
  std::unique_lock lk(impl_->mu);
  // The predicate is tested before waiting, so a quit() that came before run() is not lost. When
  // both conditions hold, the loop error is returned.
  impl_->cv.wait(lk, [&] { return impl_->quitting || impl_->loopError.has_value(); });
  if (impl_->loopError) return core::fail(*impl_->loopError);
  return {};
}

bool BrowserShell::drainCalls() {
  // The io thread keeps running after run() returns, so calls that finish within these five
  // seconds can still be answered.
  return impl_->runner.shutdown(std::chrono::seconds(5));
}

}  // namespace platform::web
