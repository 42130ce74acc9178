/*
 * Accepts connections on one thread that runs the io_context, and gives each a thread of its own
 * where the handler may block. Binding comes first, then serving, then stopping. The stopping flag
 * is set under the mutex that guards the connection list, so a connection is either in the list
 * when the server stops or is refused. Stopping joins the accepting thread before it shuts the
 * open sockets down and joins their threads.
 */
#include "standin/loopback_server.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  bool finished = false;  // under Impl::mu; the socket is closed then
};

}  // namespace

struct LoopbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;
  uint16_t port = 0;
  Handler handler;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accepted{0};
  std::mutex mu;
  std::condition_variable stopCv;
  // A list, because each thread keeps a reference to its element: nodes stay put while others are
  // added or erased.
  std::list<Connection> connections;

  // Queues the next accept after each connection, which keeps io.run() from running out of work. A
  // failed accept does not end the loop; an aborted one or a closed acceptor does, and run() then
  // returns.
  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) admit(std::move(socket));
      acceptNext();
    });
  }

  void admit(tcp::socket socket) {
    std::lock_guard lk(mu);
    if (stopping) return;  // the socket closes on the way out
    // Finished threads are joined when the next connection comes. They need mu no more once
    // finished is set, so joining with mu held cannot deadlock.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->finished) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    ++accepted;
    // The thread starts with mu held, so c.thread is assigned before run() can mark the connection
    // finished.
    Connection& c = connections.emplace_back(std::move(socket));
    c.thread = std::thread([this, &c] { run(c); });
  }

  void run(Connection& c) {
    try {
      handler(c.socket);
    } catch (const std::exception&) {
      // A handler that throws ends its connection, not the server.
    }
    // Closing under mu keeps stop() from shutting down a handle that has just been closed.
    std::lock_guard lk(mu);
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    c.finished = true;
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() {
  stop();
}

core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(const ListenOptions& options) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  if (auto st = s->bind(options); !st) return core::fail(st.error());
  return s;
}

core::Status LoopbackServer::bind(const ListenOptions& options) {
  Impl& im = *impl_;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options.host, ec);
  if (ec) {
    // A name such as "localhost": take its first loopback address.
    tcp::resolver resolver(im.io);
    auto results = resolver.resolve(options.host, "", ec);
    if (ec) return core::failf("listen: resolve {}: {}", core::quote(options.host), ec.message());
    bool found = false;
    for (const auto& r : results) {
      if (r.endpoint().address().is_loopback()) {
        addr = r.endpoint().address();
        found = true;
        break;
      }
    }
    if (!found)
      return core::failf("listen: {} is not a loopback address", core::quote(options.host));
  }
  if (!addr.is_loopback())
    return core::failf("listen: {} is not a loopback address", core::quote(options.host));
  tcp::endpoint ep(addr, options.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failf("listen {}:{}: {}", options.host, options.port, ec.message());
  // With port 0 the system has picked the port, so it is read back from the socket.
  im.port = im.acceptor.local_endpoint().port();
  im.host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return {};
}

core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler) {
  auto s = listen({});
  if (!s) return s;
  (*s)->serve(std::move(handler));
  return s;
}

void LoopbackServer::serve(Handler handler) {
  Impl& im = *impl_;
  im.handler = std::move(handler);
  // Queued before the thread starts, since run() returns at once when there is no work.
  im.acceptNext();
  im.acceptThread = std::thread([&im] { im.io.run(); });
}

void LoopbackServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    // Makes the destructor's call do nothing after an explicit stop().
    if (im.stopping) return;
    // Set under mu, so that a pause() between its check and its wait cannot miss the notification.
    im.stopping = true;
  }
  im.stopCv.notify_all();
  // The acceptor belongs to the accepting thread's loop; close it there.
  asio::post(im.io, [&im] {
    boost::system::error_code ignored;
    im.acceptor.close(ignored);
  });
  // Without serve() no thread runs the loop and the posted close is never executed, so the
  // acceptor is closed here.
  if (im.acceptThread.joinable()) {
    im.acceptThread.join();
  } else {
    boost::system::error_code ignored;
    im.acceptor.close(ignored);
  }
  std::list<Connection> connections;
  {
    std::lock_guard lk(im.mu);
    for (auto& c : im.connections) {
      boost::system::error_code ignored;
      if (c.finished) continue;
      c.socket.shutdown(tcp::socket::shutdown_both, ignored);
#ifdef _WIN32
      // A shutdown does not end a read blocked in another thread there (Wine leaves it
      // waiting); cancelling the socket's pending I/O does.
      CancelIoEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(c.socket.native_handle())),
                 nullptr);
#endif
    }
    // Moved out of the shared list so that the joins below run without mu, which each thread needs
    // to finish run(). Swapping keeps the nodes, so the threads' references stay valid.
    connections.swap(im.connections);
  }
  for (auto& c : connections)
    if (c.thread.joinable()) c.thread.join();
}

uint16_t LoopbackServer::port() const {
  return impl_->port;
}

const std::string& LoopbackServer::host() const {
  return impl_->host;
}

uint64_t LoopbackServer::connectionsAccepted() const {
  return impl_->accepted;
}

bool LoopbackServer::stopping() const {
  return impl_->stopping;
}

bool LoopbackServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->mu);
  // The predicate is checked before waiting, so a server already stopping gives false at once.
  return !impl_->stopCv.wait_for(lk, d, [&] { return impl_->stopping.load(); });
}

core::Result<ListenOptions> parseListen(const std::string& text) {
  // The last colon splits, so those inside "[::1]:65535" stay with the host.
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return core::failf("--listen {}: want HOST:PORT", core::quote(text));
  ListenOptions out;
  out.host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) out.host = "127.0.0.1";
  // At most five digits and nothing else, so stoul cannot throw: "-1" stops here, while "70000"
  // passes and fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return core::failf("--listen {}: bad port", core::quote(text));
  unsigned long p = std::stoul(port);
  if (p > 65535) return core::failf("--listen {}: bad port", core::quote(text));
  out.port = static_cast<uint16_t>(p);
  return out;
}

}  // namespace standin
