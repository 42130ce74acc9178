#include "wsclient/client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "standin/loopback_server.h"

namespace wsclient {
namespace {

using namespace std::chrono_literals;

// A peer that accepts connections and never says a word.
class SilentPeer {
 public:
  SilentPeer() {
    auto s = standin::LoopbackServer::listen({});
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    server_->serve([this](standin::LoopbackServer::Socket&) {
      {
        std::lock_guard lk(mu_);
        ++accepted_;
      }
      cv_.notify_all();
      server_->pause(24h);
    });
  }
  ~SilentPeer() { server_->stop(); }
  std::string port() const { return std::to_string(server_->port()); }
  // Waits until n connections came (a minute at most, a safety net only).
  bool waitAccepted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 1min, [&] { return accepted_ >= n; });
  }

 private:
  std::unique_ptr<standin::LoopbackServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
};

// A peer that takes the connection and never answers holds nobody: the caller's context ends
// the dial at once, and the dial's own limit ends it when nobody does.
TEST(Dial, EndsWithTheContextOrItsTimeLimit) {
  SilentPeer peer;
  int connections = 0;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const std::string step = tls ? "tls handshake" : "websocket handshake";
    DialOptions o{.tls = tls, .host = "127.0.0.1", .port = peer.port(), .timeout = 1h};
    auto [ctx, cancel] = core::Context::background().withCancel();
    std::thread canceller([&, n = ++connections, cancel = cancel] {
      if (peer.waitAccepted(n)) cancel();
    });
    auto d = dial(ctx, o);
    canceller.join();
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().err.is(core::ErrCanceled()));
    EXPECT_EQ(d.error().err.text(), "dial: " + step + ": context canceled");

    o.timeout = 100ms;
    ++connections;
    d = dial(core::Context::background(), o);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().err.text(), "dial: " + step + ": timed out after 100ms");
  }
}

}  // namespace
}  // namespace wsclient
