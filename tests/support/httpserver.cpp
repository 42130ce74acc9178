/*
 * Serves HTTP on a loopback port with blocking calls: one thread accepts connections and starts
 * another for each, which reads requests, records them, asks the handler and writes its answer
 * until the connection ends. The mutex guards the sockets, threads and recorded requests shared
 * between these threads and the test. Stopping works from the outside in: first the listener and
 * its thread, then the open sockets, then the connection threads.
 */
#include "support/httpserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values, which a plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

HttpAnswer HttpAnswer::json(int status, std::string body) {
  return {
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

HttpAnswer HttpAnswer::text(int status, std::string body) {
  return {.status = status, .body = std::move(body), .headers = {{"Content-Type", "text/plain"}}};
}

struct HttpServer::Impl {
  Handler handler;
  asio::io_context io;
  // Port 0 lets the system pick a free one. Members are initialised in declaration order, so io
  // must stay above the acceptor and the acceptor above port, which reads the number chosen.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port = acceptor.local_endpoint().port();
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  mutable std::mutex mu;
  std::list<tcp::socket> sockets;  // owned here, so that stop() can shut each one down
  std::vector<std::thread> threads;
  std::vector<HttpRequest> requests;

  void acceptLoop() {
    while (!stopping) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      ++connections;
      std::lock_guard lk(mu);
      // Checked again under the lock, since stopping may have begun while accept() was returning;
      // such a connection gets no thread.
      if (stopping) return;
      // A std::list keeps its elements in place as it grows, so the reference held by the
      // connection's thread stays valid.
      tcp::socket& sock = sockets.emplace_back(std::move(s));
      threads.emplace_back([this, &sock] { serve(sock); });
    }
  }

  void serve(tcp::socket& sock) {
    // Lives across requests: bytes read beyond the end of one request are the start of the next.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) break;
      HttpRequest r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lk(mu);
        // Recorded before the handler runs, so dropped and raw answers leave their request in the
        // list too.
        requests.push_back(r);
      }
      // Called without the lock and from each connection's own thread, so the handler may run
      // several times at once and may itself call requests().
      HttpAnswer a = handler(r);
      if (a.drop) break;
      if (a.raw) {
        asio::write(sock, asio::buffer(*a.raw), ec);
        break;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      // set() replaces a field of the same name, so the last of two equal headers is the one sent.
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Sets the framing headers from the body, so it has to come after the body is in place.
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  // close() alone does not wake a thread blocked in accept(); shutdown() does.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    // Ends the blocking reads and writes of the connection threads. The accept thread has been
    // joined, so no socket can be added after this loop.
    for (auto& s : impl_->sockets) ::shutdown(s.native_handle(), SHUT_RDWR);
    // Moved out so that the joins happen without the lock; a thread still in serve() may need it
    // to record a request.
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int HttpServer::connections() const {
  return impl_->connections;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool HttpServer::stopping() const {
  return impl_->stopping;
}

}  // namespace testsupport
