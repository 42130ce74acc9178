/*
 * Accepts HTTP connections on a loopback address and runs one thread for each. start binds the
 * listener, loads the service and launches acceptLoop, which hands every accepted socket to serve;
 * serve reads requests, passes them to Service::handle and writes the replies. The mutex mu guards
 * the connection list, the descriptors in it and the stopping flag. stop wakes the blocked threads
 * by shutting their sockets down, then joins them.
 */
#include "devserver/server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devserver/service.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 64 MiB. A larger body makes the read fail, which closes the connection without an answer.
constexpr size_t kBodyLimit = 64u << 20;

// Lives in a std::list because its thread holds a pointer to it, and list nodes do not move. fd is
// guarded by mu and is -1 once serve is done with the socket; finished tells acceptLoop that the
// thread can be joined.
struct Conn {
  std::thread thread;
  std::atomic<bool> finished{false};
  int fd = -1;
};

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<Service> service;
  std::string host;
  uint16_t port = 0;
  std::thread acceptThread;
  std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::list<Conn> conns;
  std::atomic<uint64_t> accepted{0};

  void acceptLoop();
  void serve(tcp::socket sock, Conn* self);
  // Waits for d; false when the server stops first.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's value, so a stop that came before the wait is noticed too.
    return !stopCv.wait_for(lk, d, [&] { return stopping; });
  }
};

void Server::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(io);
    // Blocks without holding mu, since stop needs the mutex to wake it.
    acceptor.accept(sock, ec);
    std::lock_guard lk(mu);
    // Checked under the same lock that guards conns, so no connection is added after stop has gone
    // through the list.
    if (stopping) return;
    if (ec) {
      // These mean the listener itself is unusable; after other errors the loop tries the next
      // connection.
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
      continue;
    }
    // Reap connections that have ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->finished) {
        // Joining with mu held cannot deadlock: serve sets finished as its last step, after its
        // final use of mu.
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    ++accepted;
    Conn& c = conns.emplace_back();
    // Read before the socket is moved into the thread, as a moved-from socket no longer has the
    // handle.
    c.fd = sock.native_handle();
    c.thread =
        std::thread([this, s = std::move(sock), cp = &c]() mutable { serve(std::move(s), cp); });
  }
}

// Handles requests one after another until the client or the reply ends the connection. buf
// outlives the loop's rounds because a read may already have taken in bytes of the next request.
void Server::Impl::serve(tcp::socket sock, Conn* self) {
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    // A parser reads a single message, so each round needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    bhttp::read(sock, buf, parser, ec);
    if (ec) break;
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.contentType = std::string(msg[bhttp::field::content_type]);
    req.body = std::move(msg.body());
    Reply reply = service->handle(req);
    // The delay comes before the drop, so a rule with both waits and then closes. A stop cuts the
    // wait short.
    if (reply.delay.count() > 0 && !pause(reply.delay)) break;
    if (reply.drop) break;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                            msg.version()};
    res.set(bhttp::field::server, "qorv-devserver");
    res.set(bhttp::field::content_type, reply.contentType);
    // Set after the content type, so a header of the same name in the reply replaces it.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(msg.keep_alive());
    // 1xx, 204 and 304 answers carry no body.
    if (reply.status >= 200 && reply.status != 204 && reply.status != 304)
      res.body() = std::move(reply.body);
    // prepare_payload can throw for a status that does not allow a body, and an exception leaving
    // the thread would end the process.
    try {
      res.prepare_payload();
    } catch (const std::exception&) {
      break;
    }
    bhttp::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  {
    // Cleared before the close, so stop cannot shut down a descriptor number that the system has
    // since given to something else.
    std::lock_guard lk(mu);
    self->fd = -1;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  self->finished = true;
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  stop();
}

// Each early return destroys the half-built Server, whose stop copes with a closed acceptor and a
// thread that never started.
core::Result<std::unique_ptr<Server>> Server::start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  Impl& im = *s->impl_;
  beast::error_code ec;
  // Accepts numeric addresses only; a name fails here and is resolved below.
  auto addr = asio::ip::make_address(opts.host, ec);
  if (ec) {
    // A name such as "localhost": resolve it and take the first loopback answer.
    tcp::resolver res(im.io);
    auto results = res.resolve(opts.host, "", ec);
    if (ec) return core::failf("listen: resolve {}: {}", core::quote(opts.host), ec.message());
    bool found = false;
    for (const auto& r : results) {
      if (r.endpoint().address().is_loopback()) {
        addr = r.endpoint().address();
        found = true;
        break;
      }
    }
    if (!found) return core::failf("listen: {} is not a loopback address", core::quote(opts.host));
  }
  // The server hands out tracker tokens to anyone who asks; it must not be reachable from
  // other machines.
  if (!addr.is_loopback())
    return core::failf("listen: {} is not a loopback address", core::quote(opts.host));
  tcp::endpoint ep(addr, opts.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failf("listen {}:{}: {}", opts.host, opts.port, ec.message());
  // Asked from the socket, because port 0 in the options becomes a real port only at bind.
  im.port = im.acceptor.local_endpoint().port();
  im.host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  im.service = std::make_unique<Service>(std::move(opts));
  im.service->setBaseUrl(s->baseUrl());
  // Loading precedes the accept thread, so no request meets a half-filled service. Clients
  // connecting meanwhile wait in the listen queue.
  if (auto st = im.service->load(); !st) return core::fail(st.error());
  im.acceptThread = std::thread([&im] { im.acceptLoop(); });
  return s;
}

// A second call returns at once, which lets the destructor follow an explicit stop.
void Server::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.stopping) return;
    im.stopping = true;
    if (im.acceptor.is_open()) ::shutdown(im.acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : im.conns)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  im.stopCv.notify_all();
  // Joined first, so that nothing can add to conns when the list is taken below.
  if (im.acceptThread.joinable()) im.acceptThread.join();
  beast::error_code ignored;
  im.acceptor.close(ignored);
  std::list<Conn> conns;
  {
    std::lock_guard lk(im.mu);
    // The threads are joined outside the lock because serve needs mu to clear its fd. swap keeps
    // the nodes in place, so their Conn pointers stay valid.
    conns.swap(im.conns);
  }
  for (auto& c : conns)
    if (c.thread.joinable()) c.thread.join();
}

uint16_t Server::port() const {
  return impl_->port;
}

uint64_t Server::connectionsAccepted() const {
  return impl_->accepted;
}

std::string Server::baseUrl() const {
  return fmt::format("http://{}:{}", impl_->host, impl_->port);
}

Service& Server::service() {
  return *impl_->service;
}

core::Result<std::pair<std::string, uint16_t>> parseListen(const std::string& text) {
  // The last colon separates the port, since an IPv6 host has colons of its own. ":8080" leaves
  // the host empty and falls back to the loopback default.
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return core::failf("--listen {}: want HOST:PORT", core::quote(text));
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  // At most five digits, so stoul cannot overflow; 70000 passes here and is refused by the range
  // check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return core::failf("--listen {}: bad port", core::quote(text));
  unsigned long p = std::stoul(port);
  if (p > 65535) return core::failf("--listen {}: bad port", core::quote(text));
  return std::pair{host, static_cast<uint16_t>(p)};
}

core::Result<std::chrono::milliseconds> parseDelay(const std::string& text) {
  std::string num = text;
  long factor = 1;
  // "ms" is tested first because "250ms" also ends in "s". "2s" becomes 2 times 1000.
  if (num.ends_with("ms")) {
    num.resize(num.size() - 2);
  } else if (num.ends_with("s")) {
    num.resize(num.size() - 1);
    factor = 1000;
  }
  if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos)
    return core::failf("bad delay {}: want 250ms, 2s or milliseconds", core::quote(text));
  return std::chrono::milliseconds(std::stol(num) * factor);
}

}  // namespace devserver
