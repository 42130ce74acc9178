// Costs of the microphone path.
//
// Capture: CPU time of this process per second of audio recorded from a private sound server
// while speech plays into it (the server's own time is the sound system's, not ours).
//
// Stand-in: ten minutes of audio (speech with pauses) as 250 ms chunks, each encoded as the
// session sends it (base64 in a JSON text message) and written over TLS to qorv-sttserver,
// which recognises all of it; as fast as the recogniser takes them. Every chunk must arrive;
// resident anonymous memory of both processes after the first minute and at the end; CPU of
// encoding and sending per second of audio. Capture + encoding + sending per second of audio is the
// sum of the two cpu_percent_of_core figures.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/pulse/pulse.h"
#include "pulseserver/pulseserver.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Resident anonymous memory (heap and stacks): what grows when something is kept. Mapped files
// such as the recogniser's model count as they are touched, not as they are kept, so they are
// left out.
long anonKiB(pid_t pid = 0) {
  auto status = core::readFile(pid ? fmt::format("/proc/{}/status", pid) : "/proc/self/status");
  if (!status) return 0;
  auto at = status->find("RssAnon:");
  return at == std::string::npos ? 0 : std::stol(status->substr(at + 8));
}

std::string scratch(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() /
           fmt::format("qorv-bench-pulse-{}-{}", name, ::getpid());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// Speech followed by a second of silence, repeated to at least `seconds`.
core::Result<std::string> speechFor(const std::string& dir, double seconds) {
  auto raw = pulsetest::speak("the quick brown fox jumps over the lazy dog", dir, "speech");
  if (!raw) return core::fail(raw.error());
  auto once = core::readFile(*raw);
  if (!once) return core::fail(once.error());
  *once += std::string(32000, '\0');
  std::string out;
  while (double(out.size()) < seconds * 32000) out += *once;
  return out;
}

void BM_CaptureCpuPerAudioSecond(benchmark::State& state) {
  auto server = pulsetest::Server::start();
  if (!server) return state.SkipWithError(server.error().text().c_str());
  auto audio = speechFor((*server)->dir(), 10);
  if (!audio) return state.SkipWithError(audio.error().text().c_str());
  const std::string rawPath = (*server)->dir() + "/long.raw";
  if (!core::writeFileAtomic(rawPath, *audio, 0644)) return state.SkipWithError("write");
  const size_t want = audio->size() / scribe::captureChunkBytes;

  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    size_t chunks = 0, odd = 0;
    double cpuAtFirst = 0;
    auto [ctx, cancel] = core::Context::background().withCancel();
    core::Status result;
    std::thread capture([&, ctx = ctx] {
      result = pulse::captureDevice(ctx, "",
                                    [&](scribe::Chunk c) {
                                      std::lock_guard lk(mu);
                                      if (chunks == 0) cpuAtFirst = cpuSeconds();
                                      odd += c.pcm.size() != scribe::captureChunkBytes;
                                      ++chunks;
                                      cv.notify_all();
                                    },
                                    {.server = (*server)->address()});
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return chunks > 0 || !result; });
    }
    auto player = (*server)->play(rawPath);
    size_t counted = 0;
    double cpu = 0;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return chunks > want || !result; });
      cpu = cpuSeconds() - cpuAtFirst;
      counted = chunks - 1;
    }
    cancel();
    capture.join();
    if (player) player->wait();
    double audioSeconds = double(counted) * 0.25;
    state.SetIterationTime(audioSeconds);
    state.counters["audio_s"] = audioSeconds;
    state.counters["cpu_percent_of_core"] = 100 * cpu / audioSeconds;
    state.counters["odd_chunks"] = double(odd);
  }
}
BENCHMARK(BM_CaptureCpuPerAudioSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One session's client on one thread: writes the chunks one after another while reading what
// the service answers, then the final commit, and closes after the answer to it.
class Sender {
 public:
  Sender(asio::io_context& io, ssl::context& tls, const std::string& audio)
      : ws_(io, tls), audio_(audio) {}

  core::Status connect(uint16_t port) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         ec);
    if (ec) return core::failf("connect: {}", ec.message());
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "127.0.0.1");
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return core::failf("tls: {}", ec.message());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("xi-api-key", "bench-key"); }));
    ws_.read_message_max(1 << 20);
    ws_.handshake(fmt::format("127.0.0.1:{}", port),
                  "/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&"
                  "include_timestamps=true&model_id=scribe_v2_realtime",
                  ec);
    if (ec) return core::failf("upgrade: {}", ec.message());
    return {};
  }

  // Runs until the session is closed.
  void start() {
    readNext();
    writeNext();
  }

  size_t chunksSent = 0;
  size_t committed = 0;
  std::string error;

 private:
  void writeNext() {
    const size_t n = audio_.size() / scribe::captureChunkBytes;
    if (chunksSent == n) {
      if (finalSent_) return;
      finalSent_ = true;
      message_ = encode(std::string(320, '\0'), true);
    } else {
      message_ = encode(std::string_view(audio_).substr(chunksSent * scribe::captureChunkBytes,
                                                        scribe::captureChunkBytes),
                        false);
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(message_), [this](beast::error_code ec, size_t) {
      if (ec) return fail("write", ec);
      if (!finalSent_) ++chunksSent;
      writeNext();
    });
  }
  void readNext() {
    buf_.clear();
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        if (ec != websocket::error::closed) fail("read", ec);
        return;
      }
      auto j = core::parseJson(beast::buffers_to_string(buf_.data()));
      std::string type = j ? core::jsonText(*j, "message_type") : "";
      if (type == "committed_transcript_with_timestamps") {
        ++committed;
        if (finalSent_) {
          ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
          return;
        }
      }
      readNext();
    });
  }
  static std::string encode(std::string_view pcm, bool commit) {
    core::Json m{{"audio_base_64", core::base64Encode(pcm)},
                 {"message_type", "input_audio_chunk"},
                 {"sample_rate", 16000}};
    if (commit) m["commit"] = true;
    return core::marshalJson(m);
  }
  void fail(const char* what, beast::error_code ec) {
    if (error.empty()) error = fmt::format("{}: {}", what, ec.message());
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  const std::string& audio_;
  std::string message_;
  beast::flat_buffer buf_;
  bool finalSent_ = false;
};

void BM_TenMinutesThroughStandIn(benchmark::State& state) {
  const std::string dir = scratch("standin");
  auto audio = speechFor(dir, 600);
  if (!audio) return state.SkipWithError(audio.error().text().c_str());
  audio->resize(600 * 32000);
  const size_t chunks = audio->size() / scribe::captureChunkBytes;

  for (auto _ : state) {
    auto child = testsupport::Child::spawn({QORV_STTSERVER, "--tls", dir + "/tls"});
    if (!child) return state.SkipWithError(child.error().text().c_str());
    auto ready = child->readLine(60s);
    if (!ready || !ready->starts_with("ready wss://127.0.0.1:"))
      return state.SkipWithError("the stand-in did not start");
    auto port = static_cast<uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1)));
    // Its events: kept for the end of the session, read all along so that it never waits.
    // Memory is sampled once the stand-in has taken the first minute (what is sent may be far
    // ahead, in the sockets' buffers).
    std::mutex mu;
    std::condition_variable cv;
    core::Json closed;
    std::atomic<long> selfAtMinute{0}, standInAtMinute{0};
    const pid_t standInPid = child->pid();
    std::thread events([&] {
      for (;;) {
        auto line = child->readLine(10min);
        if (!line) return;
        auto j = core::parseJson(*line);
        if (!j) continue;
        if (standInAtMinute == 0 && core::jsonText(*j, "event") == "received" &&
            core::jsonInt(*j, "audio_bytes") >= 60 * 32000) {
          selfAtMinute = anonKiB();
          standInAtMinute = anonKiB(standInPid);
        }
        if (core::jsonText(*j, "event") == "session_closed") {
          std::lock_guard lk(mu);
          closed = *j;
          cv.notify_all();
        }
      }
    });

    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(dir + "/tls/ca.pem");
    Sender sender(io, tls, *audio);
    if (auto st = sender.connect(port); !st) {
      child->stop();
      events.join();
      return state.SkipWithError(st.error().text().c_str());
    }
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    sender.start();
    io.run();
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long selfAtEnd = anonKiB(), standInAtEnd = anonKiB(child->pid());
    int64_t received = -1;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return !closed.is_null(); });
      if (!closed.is_null()) received = core::jsonInt(closed, "audio_bytes", -1);
    }
    child->stop();
    events.join();
    if (!sender.error.empty()) return state.SkipWithError(sender.error.c_str());

    const int64_t expected = static_cast<int64_t>(chunks * scribe::captureChunkBytes + 320);
    state.SetIterationTime(wall);
    state.counters["chunks_sent"] = double(sender.chunksSent);
    state.counters["chunks_lost"] =
        received < 0 ? -1 : double(expected - received) / double(scribe::captureChunkBytes);
    state.counters["utterances"] = double(sender.committed);
    state.counters["cpu_percent_of_core"] = 100 * cpu / 600;
    state.counters["x_realtime"] = 600 / wall;
    state.counters["client_anon_growth"] = double(selfAtEnd) / double(selfAtMinute.load());
    state.counters["standin_anon_growth"] = double(standInAtEnd) / double(standInAtMinute.load());
    state.counters["standin_anon_mib"] = double(standInAtEnd) / 1024;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TenMinutesThroughStandIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
