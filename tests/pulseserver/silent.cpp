#include "pulseserver/silent.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace pulsetest {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct SilentServer::Impl {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> sockets;  // io thread only
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      sockets.push_back(std::move(s));
      {
        std::lock_guard lk(mu);
        ++accepted;
      }
      cv.notify_all();
      accept();
    });
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SilentServer::~SilentServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& s : impl->sockets) s.close(ec);
  });
  impl_->work.reset();
  impl_->thread.join();
}

std::string SilentServer::address() const {
  return "tcp:127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

bool SilentServer::waitAccepted() {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::minutes(1), [&] { return impl_->accepted > 0; });
}

}  // namespace pulsetest
