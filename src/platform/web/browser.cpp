/*
 * Serves the UI to a browser over loopback HTTP and pushes events to it over WebSockets. One io
 * thread runs the accept loop and a coroutine per connection; a session answers asset requests and
 * posted calls, or turns into an event stream on upgrade. Calls run on the call runner and their
 * replies are posted back to the io thread. Events may be emitted from other threads: they are
 * numbered under a mutex, then posted to the io thread, which alone touches the peers. The thread
 * in run() just waits for a quit request or a loop error.
 */
#include "platform/web/browser.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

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

// 4u << 20 is 4194304 bytes, 4 MiB; session() answers a larger request body with 413.
constexpr size_t kMaxCallBody = 4u << 20;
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
      // Closing the acceptor ends the loop through this error; other errors are retried after the
      // pause.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        core::log::warn("browser shell: accept", {{"err", ec.message()}});
        asio::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(ioc, session(std::move(sock)), logFailure);
    }
  }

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

  asio::awaitable<Response> handle(Request req) {
    // A view into req, which lives in this coroutine's frame and so stays valid across the
    // co_await below; the call branch moves out just the body.
    std::string_view path = targetPath(req.target());
    if (path == "/call") {
      // The cookie does not count here: a browser attaches it by itself, whereas a custom header
      // has to be set by a script.
      if (!authorized(req, KeyFrom::Header, nullptr)) {
        co_return plain(req, http::status::forbidden, "forbidden\n");
      }
      if (req.method() != http::verb::post) {
        co_return plain(req, http::status::method_not_allowed, "use POST\n");
      }
      std::string reply = co_await asyncCall(runner, std::move(req.body()), asio::use_awaitable);
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      // Read after the call has finished, so that events emitted during it are included: if the
      // call emitted event 7 as the latest one, the answer carries 7 or more.
      res.set(kSeqHeader, std::to_string(currentSeq()));
      commonHeaders(res);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply);
      res.prepare_payload();
      co_return res;
    }
    bool viaQuery = false;
    if (!authorized(req, KeyFrom::PageOrCookie, &viaQuery)) {
      // A person at the page itself gets told where the working address is; files and
      // anything else stay a bare refusal.
      bool ownPage = hostAllowed(req[http::field::host], port) &&
                     (req.find(http::field::origin) == req.end() ||
                      originAllowed(req[http::field::origin], port));
      if (ownPage && req.method() == http::verb::get && (path == "/" || path == "/index.html"))
        co_return keyMissingPage(req);
      co_return plain(req, http::status::forbidden, "forbidden\n");
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return plain(req, http::status::method_not_allowed, "use GET\n");
    }
    // The event path without an upgrade gets a 404 and is not looked up as an asset.
    auto asset = path == "/events" ? std::nullopt : findAsset(path);
    if (!asset) co_return plain(req, http::status::not_found, "not found\n");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime);
    commonHeaders(res);
    // The page's further requests carry no key in their address; this cookie admits them. With no
    // expiry given, it lasts for the browser session.
    if (viaQuery) {
      res.set(http::field::set_cookie,
              fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kKeyCookie, key));
    }
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // HEAD announces the length GET would send but has no body; prepare_payload() would derive
      // the length from the empty body.
      res.content_length(asset->bytes.size());
    } else {
      res.body() = std::string(asset->bytes);
      res.prepare_payload();
    }
    co_return res;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    // Kept across requests, because one read may already take in the start of the next request.
    // The parser, in contrast, serves a single message and is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxCallBody);
      parser.header_limit(16 * 1024);
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec == http::error::body_limit) {
        Request req = parser.release();
        auto res = plain(req, http::status::payload_too_large, "too large\n");
        // The rest of the oversized body is still unread and would be parsed as the next request,
        // so the connection ends after this answer.
        res.keep_alive(false);
        co_await http::async_write(stream, res, kTuple);
      }
      if (ec) break;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        if (targetPath(req.target()) != "/events" || !authorized(req, KeyFrom::Query, nullptr)) {
          auto res = plain(req, http::status::forbidden, "forbidden\n");
          res.keep_alive(false);
          co_await http::async_write(stream, res, kTuple);
          break;
        }
        // The websocket stream has its own timeouts, set in events(); the HTTP deadline left
        // running would cut off a healthy event connection.
        stream.expires_never();
        co_await events(std::move(stream), std::move(req));
        // Returns instead of breaking, since the stream has been moved away and must not be shut
        // down here.
        co_return;
      }
      Response res = co_await handle(std::move(req));
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> events(beast::tcp_stream stream, Request req) {
    auto peer = std::make_shared<Peer>(std::move(stream));
    peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await peer->ws.async_accept(req, kTuple);
    if (ec) co_return;
    // A new connection starts at the current number: what was emitted before it is not coming.
    send(peer, core::marshalJson(core::Json{{"seq", currentSeq()}}));
    // Inserted after the opening message is queued and with no suspension in between, so that
    // message is the first the page receives.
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
  // Comes first, while the io thread still runs, because finished calls post their replies to it.
  impl_->runner.shutdown(std::chrono::seconds(5));
  asio::post(impl_->ioc, [im = impl_.get()] {
    beast::error_code ignored;
    im->acceptor.close(ignored);
    im->signals.cancel(ignored);
    for (const auto& p : im->peers) beast::get_lowest_layer(p->ws).close();
  });
  impl_->work.reset();
  impl_->ioc.stop();
  // The thread uses a raw pointer to Impl, so it has to end before impl_ is destroyed.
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

core::Result<std::string> BrowserShell::pickDirectory(std::string_view, std::string_view) {
  return core::fail("file dialogs are not available in the browser; type the path instead");
}

core::Result<std::string> BrowserShell::pickFile(std::string_view,
                                                 const std::vector<companion::FileFilter>&,
                                                 std::string_view) {
  return core::fail("file dialogs are not available in the browser; type the path instead");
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
