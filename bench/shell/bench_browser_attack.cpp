// What an attacker on this machine who does not know the key can make the browser shell hold:
// many connections at once, each sending a call of the largest accepted size without the key.
//
// BM_UnauthenticatedBigCalls: 500 connections, each a POST /call with a 4 MiB body and no key,
// all started together. Counters: this process's resident anonymous memory before, at its peak
// during the attack and once every connection has ended (MiB); how many connections got an
// answer and how many were cut off without one.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast.hpp>

#include "../process_stats.h"
#include "companion/services.h"
#include "core/log.h"
#include "platform/web/browser.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Tally {
  int answered = 0;
  int cut = 0;
};

// One attacking connection: the whole request written, then the answer read (a server that
// answers early is read after the write fails).
asio::awaitable<void> attack(tcp::endpoint ep, const std::string& head, const std::string& body,
                             Tally& tally) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(ep, kTuple);
  if (!cec) {
    std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(sock, request, kTuple);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, n] = co_await http::async_read(sock, buf, res, kTuple);
    ++(rec ? tally.cut : tally.answered);
  } else {
    ++tally.cut;
  }
}

double mib(long kib) {
  return double(kib) / 1024.0;
}

void BM_UnauthenticatedBigCalls(benchmark::State& state) {
  const int connections = int(state.range(0));
  const size_t bodySize = size_t(state.range(1)) << 20;
  companion::Services services;
  services.add("Test", "Echo",
               [](const core::Json& args) -> core::Result<core::Json> { return args; });
  auto shell =
      platform::web::BrowserShell::create(services, {.openBrowser = false, .announce = false});
  if (!shell) {
    state.SkipWithError(shell.error().text().c_str());
    return;
  }
  const uint16_t port = (*shell)->port();
  const std::string body(bodySize, 'x');
  const std::string head = fmt::format(
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      port, bodySize);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);

  long before = 0, peak = 0, after = 0;
  Tally tally;
  for (auto _ : state) {
    before = bench::anonKiB();
    std::atomic<bool> attacking{true};
    std::atomic<long> highest{before};
    std::thread sampler([&] {
      while (attacking) {
        highest = std::max(highest.load(), bench::anonKiB());
        std::this_thread::sleep_for(5ms);
      }
    });
    asio::io_context ioc{1};
    tally = {};
    for (int i = 0; i < connections; ++i)
      asio::co_spawn(ioc, attack(ep, head, body, tally), asio::detached);
    ioc.run();
    attacking = false;
    sampler.join();
    peak = highest;
    // What the server keeps once it has let go of every connection: wait for the figure to
    // settle (freed memory is handed back, or it is not).
    after = bench::anonKiB();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      long now = bench::anonKiB();
      if (now == after && i > 4) break;
      after = now;
    }
  }
  state.counters["anon_before_MiB"] = mib(before);
  state.counters["anon_peak_MiB"] = mib(peak);
  state.counters["anon_after_MiB"] = mib(after);
  state.counters["answered"] = tally.answered;
  state.counters["cut_off"] = tally.cut;
}
BENCHMARK(BM_UnauthenticatedBigCalls)
    ->Args({500, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The shell warns once per failed connection: keep the report readable.
  static std::FILE* null = std::fopen("/dev/null", "w");
  core::log::setDefault(core::log::Logger(std::make_shared<core::log::TextHandler>(null)));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
