/*
 * Answers HTTP/1.1 requests on a loopback socket with whatever a callback returns, and keeps a
 * copy of each request. The loopback server hands its connections to Impl::serve, which reads a
 * request, records it, calls the handler and writes the answer, until an error, a raw or dropped
 * answer, or a request without keep-alive ends the loop. Connections share the handler and the
 * request list; the mutex guards just the list, so a handler with state of its own must do its own
 * locking.
 */
#include "support/httpserver.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "standin/loopback_server.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal with a single end iterator would read past a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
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
  mutable std::mutex mu;
  std::vector<HttpRequest> requests;
  std::unique_ptr<standin::LoopbackServer> loop;  // before the rest goes, its threads end

  void serve(tcp::socket& sock) {
    // Lives across requests, since a read may take in bytes of the next one.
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
        // Released before the handler runs, so a slow handler holds up neither other connections
        // nor requests().
        std::lock_guard lk(mu);
        requests.push_back(r);
      }
      HttpAnswer a = handler(r);
      if (a.drop) break;
      if (a.raw) {
        asio::write(sock, asio::buffer(*a.raw), ec);
        break;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  // Set before the start, as a connection may call it at once.
  impl_->handler = std::move(handler);
  auto loop = standin::LoopbackServer::start([this](tcp::socket& sock) { impl_->serve(sock); });
  if (!loop) throw std::runtime_error("test HTTP server: " + loop.error().text());
  impl_->loop = std::move(*loop);
}

HttpServer::~HttpServer() {
  impl_->loop->stop();
}

uint16_t HttpServer::port() const {
  return impl_->loop->port();
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

int HttpServer::connections() const {
  return static_cast<int>(impl_->loop->connectionsAccepted());
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool HttpServer::stopping() const {
  return impl_->loop->stopping();
}

}  // namespace testsupport
