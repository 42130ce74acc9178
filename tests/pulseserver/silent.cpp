/*
 * Accepts loopback connections and swallows what clients send without answering, until a read
 * fails. The constructor starts listening and throws if it cannot, and the destructor stops the
 * server.
 */
#include "pulseserver/silent.h"

#include <stdexcept>

#include <boost/asio.hpp>

#include "standin/loopback_server.h"
#include "support/child.h"

namespace testsupport {

struct SilentPulseServer::Impl {
  std::unique_ptr<standin::LoopbackServer> loop;
};

SilentPulseServer::SilentPulseServer() : impl_(std::make_unique<Impl>()) {
  // Reads what the client says until it goes away or the server stops; answers nothing.
  auto loop = standin::LoopbackServer::start([](standin::LoopbackServer::Socket& socket) {
    char buf[512];
    boost::system::error_code ec;
    while (!ec) socket.read_some(boost::asio::buffer(buf), ec);
  });
  if (!loop) throw std::runtime_error("silent sound server: " + loop.error().text());
  // The handler captures nothing from this object, so a client may connect before the pointer is
  // stored here.
  impl_->loop = std::move(*loop);
}

SilentPulseServer::~SilentPulseServer() {
  impl_->loop->stop();
}

std::string SilentPulseServer::address() const {
  return "tcp:127.0.0.1:" + std::to_string(impl_->loop->port());
}

bool SilentPulseServer::waitAccepted() {
  return waitUntil([&] { return impl_->loop->connectionsAccepted() > 0; }, std::chrono::minutes(1));
}

}  // namespace testsupport
