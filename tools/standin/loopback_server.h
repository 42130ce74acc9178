// A TCP server on a loopback address for the stand-ins of the tools and the tests: it accepts
// connections, serves each on a thread of its own with the handler, reaps the threads of
// connections that have ended, and on stop closes the listener and shuts every open connection
// down so that handlers blocked in a read return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace standin {

struct ListenOptions {
  // An address or a name; only loopback addresses are accepted, since stand-ins hand out
  // tokens and accept any key.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
};

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one connection and returns when it is done with it. The socket stays the server's:
  // it is shut down and closed after the handler returns (or when the server stops).
  using Handler = std::function<void(Socket& socket)>;

  // Binds and listens; connections wait in the backlog until serve() is called.
  static core::Result<std::unique_ptr<LoopbackServer>> listen(const ListenOptions& options);
  // Binds 127.0.0.1 at a free port and serves at once.
  static core::Result<std::unique_ptr<LoopbackServer>> start(Handler handler);
  // stop(). A server of a derived kind calls stop() in its own destructor, before the state
  // its handler uses goes.
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts accepting; each connection runs handler on its own thread. Call once.
  void serve(Handler handler);
  // Closes the listener, shuts every open connection down and waits for every thread.
  void stop();

  uint16_t port() const;
  // The bound address as a URL host: "127.0.0.1" or "[::1]".
  const std::string& host() const;
  // Connections accepted so far.
  uint64_t connectionsAccepted() const;
  // True from the start of stop() on, for handlers that loop or wait.
  bool stopping() const;
  // Waits for d; false when the server stops first.
  bool pause(std::chrono::milliseconds d);

 protected:
  LoopbackServer();
  // What listen() does, for a server of a derived kind (a stand-in with its protocol).
  core::Status bind(const ListenOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "HOST:PORT" as given to --listen (IPv6 hosts in brackets; an empty host is
// 127.0.0.1).
core::Result<ListenOptions> parseListen(const std::string& text);

}  // namespace standin
