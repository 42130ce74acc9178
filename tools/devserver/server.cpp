/*
 * Carries HTTP between the connections of a loopback server and a Service, which makes the
 * answers. start binds first, so that the port is known when the base URL goes to the service,
 * then loads the kept data and only then begins to serve. On a connection, serveHttp copies the
 * parsed message into a Request, and the Reply from Service::handle decides whether the client
 * waits, is cut off or gets a response. parseDelay stands apart and reads delay texts.
 */
#include "devserver/server.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devserver/service.h"
#include "standin/loopback_server.h"

namespace devserver {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr size_t kBodyLimit = 64u << 20;

// One connection: requests answered in turn while the client keeps it alive.
void serveHttp(Service& service, standin::LoopbackServer& loop, tcp::socket& sock) {
  // Kept across requests: a read may take in the first bytes of the next request, which the
  // following round must still find.
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    // A Beast parser takes one message only, so each round needs a new one.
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
    Reply reply = service.handle(req);
    // The delay comes before the drop check, so a reply with both waits first and then closes.
    if (reply.delay.count() > 0 && !loop.pause(reply.delay)) break;
    if (reply.drop) break;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                            msg.version()};
    res.set(bhttp::field::server, "qorv-devserver");
    res.set(bhttp::field::content_type, reply.contentType);
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(msg.keep_alive());
    // 1xx, 204 and 304 answers carry no body.
    if (reply.status >= 200 && reply.status != 204 && reply.status != 304)
      res.body() = std::move(reply.body);
    try {
      res.prepare_payload();
    } catch (const std::exception&) {
      break;
    }
    bhttp::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  // Must run before service_ is destroyed, since the handler given to serve reaches it through a
  // raw pointer; the base class destructor would come too late.
  stop();
}

core::Result<std::unique_ptr<Server>> Server::start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  // The server hands out tracker tokens to anyone who asks; it must not be reachable from
  // other machines, which the loopback server sees to.
  if (auto st = s->bind({.host = opts.host, .port = opts.port}); !st) return core::fail(st.error());
  s->service_ = std::make_unique<Service>(std::move(opts));
  s->service_->setBaseUrl(s->baseUrl());
  if (auto st = s->service_->load(); !st) return core::fail(st.error());
  s->serve([srv = s.get()](tcp::socket& sock) { serveHttp(*srv->service_, *srv, sock); });
  return s;
}

std::string Server::baseUrl() const {
  return fmt::format("http://{}:{}", host(), port());
}

Service& Server::service() {
  return *service_;
}

core::Result<std::chrono::milliseconds> parseDelay(const std::string& text) {
  std::string num = text;
  long factor = 1;
  // "ms" is tested first because it also ends in "s". "2s" becomes 2 with factor 1000, so 2000 ms.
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
