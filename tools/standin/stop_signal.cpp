/*
 * Turns SIGINT and SIGTERM into the result of a blocking call, through a signal set on a private
 * io_context.
 */
#include "standin/stop_signal.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace standin {

struct StopSignal::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

StopSignal::~StopSignal() = default;

int StopSignal::wait() {
  int number = 0;
  impl_->signals.async_wait(
      [&](const boost::system::error_code& ec, int sig) { number = ec ? 0 : sig; });
  // Returns once the handler above has run, as nothing else is queued.
  impl_->io.run();
  return number;
}

}  // namespace standin
