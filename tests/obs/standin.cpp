/*
 * Plays the server side of an obs-websocket conversation from a script. start() stores the options
 * and the script, listens, and hands connections to session(), which does the HTTP upgrade, sends
 * the greeting, checks the identification and then performs the steps the script returns for a
 * request. Sessions run on the loopback server's threads while the test reads back what arrived,
 * so the recorded data is shared under one mutex. Options and script are read without that mutex
 * and therefore must be in place before serving starts.
 */
#include "standin.h"

#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "obsclient/protocol.h"
#include "standin/loopback_server.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ok and code keep their defaults (true, 100). With null data the answer has no responseData field
// at all.
ObsStep ObsStep::success(core::Json data) {
  ObsStep s;
  s.data = std::move(data);
  return s;
}
ObsStep ObsStep::failure(int code, std::string comment) {
  ObsStep s;
  s.ok = false;
  s.code = code;
  s.comment = std::move(comment);
  return s;
}
// The frame goes out exactly as given, without the protocol envelope, so it can be malformed or
// unrelated to the request.
ObsStep ObsStep::text(std::string raw) {
  ObsStep s;
  s.kind = Kind::text;
  s.raw = std::move(raw);
  return s;
}
ObsStep ObsStep::binary(std::string raw) {
  ObsStep s;
  s.kind = Kind::binary;
  s.raw = std::move(raw);
  return s;
}
// The reason travels in raw, the field that text and binary steps use for their payload.
ObsStep ObsStep::close(int code, std::string reason) {
  ObsStep s;
  s.kind = Kind::close;
  s.closeCode = code;
  s.raw = std::move(reason);
  return s;
}
ObsStep ObsStep::drop() {
  ObsStep s;
  s.kind = Kind::drop;
  return s;
}

struct ObsStandIn::Impl {
  Options options;
  Script script;

  mutable std::mutex mu;
  std::vector<core::Json> identifies, requests;
  std::string userAgent, transcript;
  std::unique_ptr<standin::LoopbackServer> loop;  // before the rest goes, its threads end

  // One lock covers both the list and the transcript, so a reader cannot catch a message between
  // the two.
  void record(std::vector<core::Json>& list, const core::Json& d, const std::string& raw) {
    std::lock_guard lock(mu);
    list.push_back(d);
    transcript += raw + "\n";
  }

  // Reads loop without the mutex: start() sets it before serving, so a session finds it in place.
  bool stopping() const { return loop->stopping(); }

  void session(tcp::socket& sock) {
    beast::error_code ec;
    if (!options.upgrade) {
      // Hold the connection without a word until the client gives up.
      char byte;
      while (!stopping() && !ec) sock.read_some(asio::buffer(&byte, 1), ec);
      return;
    }
    // The stream refers to the socket, so that stopping can still shut it down.
    websocket::stream<tcp::socket&> ws(sock);
    // The handshake request is read by hand so that its headers can be recorded; accept() then
    // takes the parsed request instead of reading one.
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      userAgent = std::string(req[http::field::user_agent]);
    }
    // Must be set before accept(), which sends the response. The subprotocol is put there whatever
    // the client asked for.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "obswebsocket.json");
    }));
    ws.accept(req, ec);
    if (ec) return;
    if (!options.hello) {
      while (!stopping() && !ec) ws.read(buf, ec);
      return;
    }

    // Being fixed, they make the expected authentication answer depend on the password alone.
    const std::string salt = "c2FsdHNhbHRzYWx0", challenge = "Y2hhbGxlbmdlY2hhbGxlbmdl";
    std::string hello = options.helloRaw;
    if (hello.empty()) {
      core::Json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
      if (!options.password.empty())
        d["authentication"] = {{"challenge", challenge}, {"salt", salt}};
      hello = obsclient::encode(obsclient::OpHello, d);
    }
    ws.text(true);
    ws.write(asio::buffer(hello), ec);
    if (ec) return;

    bool identified = false;
    while (!stopping()) {
      // read() appends to the buffer, so the previous message has to go first or it would be
      // parsed again in front of the new one.
      buf.consume(buf.size());
      ws.read(buf, ec);
      if (ec) return;
      std::string text = beast::buffers_to_string(buf.data());
      auto msg = obsclient::parseMessage(text);
      if (!msg) continue;
      // Until the client has identified itself, other messages are skipped without an answer.
      // Afterwards only requests count, so a second Identify is ignored.
      if (!identified) {
        if (msg->op != obsclient::OpIdentify) continue;
        // Recorded before the password check, so a refused identification still shows up in
        // identifies().
        record(identifies, msg->d, text);
        if (options.dropAfterHello) {
          ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
        if (!options.password.empty() &&
            core::jsonText(msg->d, "authentication") !=
                obsclient::authResponse(options.password, salt, challenge)) {
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009),
                                           options.authFailedReason),
                   ec);
          return;
        }
        identified = true;
        ws.write(
            asio::buffer(obsclient::encode(obsclient::OpIdentified, {{"negotiatedRpcVersion", 1}})),
            ec);
        if (ec) return;
        continue;
      }
      if (msg->op != obsclient::OpRequest) continue;
      record(requests, msg->d, text);
      // The mutex is free again here, so the script itself may call requests() or transcript().
      // Its steps run in order, and an empty list sends nothing and goes on to the next message.
      for (const ObsStep& step : script(msg->d)) {
        switch (step.kind) {
          case ObsStep::Kind::answer: {
            core::Json status = {{"result", step.ok}, {"code", step.code}};
            if (!step.comment.empty()) status["comment"] = step.comment;
            // Type and id are copied from the request so that the client can match the answer. Two
            // answer steps for one request carry the same id.
            core::Json d = {{"requestType", core::jsonText(msg->d, "requestType")},
                            {"requestId", core::jsonText(msg->d, "requestId")},
                            {"requestStatus", status}};
            if (!step.data.is_null()) d["responseData"] = step.data;
            // The frame type sticks to the stream; after a binary step this answer would otherwise
            // go out as binary too.
            ws.text(true);
            ws.write(asio::buffer(obsclient::encode(obsclient::OpRequestResponse, d)), ec);
            break;
          }
          case ObsStep::Kind::text:
          case ObsStep::Kind::binary:
            ws.text(step.kind == ObsStep::Kind::text);
            ws.write(asio::buffer(step.raw), ec);
            break;
          case ObsStep::Kind::close:
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(step.closeCode),
                                             step.raw),
                     ec);
            // Wait for the client's close answer (the read ends with "closed").
            while (!ec) ws.read(buf, ec);
            return;
          case ObsStep::Kind::drop:
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        // A failed write ends the session, and the remaining steps are not tried.
        if (ec) return;
      }
    }
  }
};

std::unique_ptr<ObsStandIn> ObsStandIn::start(Options options, Script script) {
  auto s = std::unique_ptr<ObsStandIn>(new ObsStandIn());
  s->impl_ = std::make_unique<Impl>();
  // Impl lives on the heap, so this reference, which the handler below captures, stays valid when
  // the returned pointer is moved.
  auto& m = *s->impl_;
  m.options = std::move(options);
  m.script = std::move(script);
  auto loop = standin::LoopbackServer::listen({});
  if (!loop) throw std::runtime_error("obs-websocket stand-in: " + loop.error().text());
  m.loop = std::move(*loop);
  s->port_ = m.loop->port();
  m.loop->serve([&m](tcp::socket& sock) { m.session(sock); });
  return s;
}

ObsStandIn::~ObsStandIn() {
  // Sessions use the members of Impl, so the server is stopped while all of them still exist.
  impl_->loop->stop();
}

std::vector<core::Json> ObsStandIn::identifies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identifies;
}
std::vector<core::Json> ObsStandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::string ObsStandIn::userAgent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->userAgent;
}
std::string ObsStandIn::transcript() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transcript;
}

}  // namespace testsupport
