// The speech-to-text session against the stand-in service: TLS with a test authority, the
// protocol, reconnects, the grace period of a stop, and a hostile or broken service.
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "scribe/engine.h"
#include "sttserver/certs.h"
#include "sttserver/server.h"
#include "support/child.h"
#include "support/logcapture.h"
#include "support/scoped_env.h"
#include "support/scribe/recorder.h"
#include "support/tempdir.h"

namespace scribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kKey = "sk_live_5ecret0f1e2d3c4b5a697887";

core::Result<sttserver::Step> step(const char* json) {
  auto j = core::parseJson(json);
  if (!j) return core::fail(j.error());
  return sttserver::parseStep(*j);
}

// Audio into the chunk queue: 250 ms chunks of a quiet tone, stamped by audio time from one
// wall-clock anchor, as the capture layer does. Faster than real time; the queue's drop-oldest
// put applies as it does for a microphone.
class Feeder {
 public:
  explicit Feeder(Queue<Chunk>& q, int chunks = 1 << 30) : q_(q), chunks_(chunks) {
    thread_ = std::thread([this] {
      auto anchor = std::chrono::system_clock::now();
      for (int i = 0; i < chunks_ && !stop_; ++i) {
        Chunk c{std::vector<uint8_t>(kCaptureChunkBytes), anchor + i * 250ms};
        for (size_t k = 0; k + 1 < c.pcm.size(); k += 2) c.pcm[k] = static_cast<uint8_t>(k * 7);
        putDropOldest(q_, std::move(c));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  Queue<Chunk>& q_;
  int chunks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own per run: two runs of the suite at once must not share it.
    tmp.emplace("scribe-stt");
    ASSERT_FALSE(tmp->path().empty());
    dir = tmp->path();
    auto certs = sttserver::makeCertificates((dir / "tls").string());
    ASSERT_TRUE(certs) << certs.error().text();
    files = *certs;
    trust.emplace("SSL_CERT_FILE", files.caCert);
  }
  void TearDown() override {
    if (server) server->stop();
    fs::remove_all(dir);
  }

  sttserver::Options tlsOptions() {
    sttserver::Options o;
    o.certFile = files.serverCert;
    o.keyFile = files.serverKey;
    o.apiKey = kKey;
    return o;
  }
  void startServer(sttserver::Options o) {
    auto s = sttserver::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  std::shared_ptr<Engine> engine(std::string url = "",
                                 std::chrono::milliseconds finalWriteTimeout = 0ms) {
    Options o;
    o.APIKey = kKey;
    o.DeviceID = "testmic";
    o.STTURL = url.empty() ? server->baseUrl() : url;
    o.Hooks = rec.hooks();
    o.ReconnectDelay = 20ms;
    o.ReconnectMax = 80ms;
    o.FinalWriteTimeout = finalWriteTimeout;
    return std::make_shared<Engine>(std::move(o));
  }

  // Runs transcribe until stop() and collects what it hands on.
  struct Run {
    Queue<Chunk> chunks{kChunkQueueCap};
    Queue<Utterance> out{kUtteranceQueueCap};
    std::pair<core::Context, core::CancelFunc> ctx = core::Context::background().withCancel();
    core::Status result;
    std::thread thread;
    void start(Engine& e) {
      thread = std::thread([this, &e] { result = e.transcribe(ctx.first, chunks, out); });
    }
    ~Run() {
      if (thread.joinable()) stop();
    }
    std::vector<Utterance> stop() {
      ctx.second();
      thread.join();
      std::vector<Utterance> got;
      while (auto u = out.tryTake()) got.push_back(*u);
      return got;
    }
  };

  std::optional<testsupport::TempDir> tmp;
  fs::path dir;
  sttserver::CertFiles files;
  std::optional<testsupport::ScopedEnv> trust;
  std::unique_ptr<sttserver::Server> server;
  testsupport::ScribeRecorder rec;
};

TEST_F(SttTest, ScriptedSessionsBecomeUtterancesAcrossReconnects) {
  auto script = sttserver::parseScript(R"({"sessions": [
      {"steps": [{"after_bytes": 16000, "words": [["hello", 0.25, 0.5, -0.1],
                                                 {"text": "[noise]", "start": 0.1, "end": 3,
                                                  "type": "audio_event", "logprob": -9},
                                                 ["world", 0.6, 1.0, -0.3]]},
                 {"after_bytes": 24000, "text": "   ", "words": [["x", 1, 2, 0]]},
                 {"after_bytes": 40000, "drop": true}]},
      {"steps": [{"after_bytes": 8000, "words": [["again", 0.0, 0.2, -0.5]]}]}]})");
  ASSERT_TRUE(script) << script.error().text();
  auto o = tlsOptions();
  o.script = *script;
  startServer(std::move(o));
  auto e = engine();
  testsupport::LogCapture logs;
  Run run;
  run.start(*e);
  Feeder feed(run.chunks);
  ASSERT_TRUE(rec.waitForLine("utterance 2 again"));
  auto got = run.stop();
  EXPECT_FALSE(run.result);

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Seq, 1);
  EXPECT_EQ(got[0].Body, "hello world");
  EXPECT_EQ(got[0].DurationMS, 750);
  EXPECT_DOUBLE_EQ(got[0].Confidence, std::exp(-0.2));
  EXPECT_EQ(got[1].Seq, 2);
  EXPECT_EQ(got[1].Body, "again");
  // Audio time 0.25 s of the first session, on the feeder's clock.
  EXPECT_LT(got[0].StartedAt, got[1].StartedAt);

  auto lines = rec.lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  auto errors = rec.starting("error stt: ");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_TRUE(at("state false connected testmic") < at("utterance 1 hello world"));
  EXPECT_TRUE(at(errors[0]) < at("state true connecting testmic"));
  EXPECT_TRUE(at("state true connecting testmic") < at("utterance 2 again"));

  auto sessions = server->sessions();
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["target"],
            "/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&include_"
            "timestamps=true&model_id=scribe_v2_realtime");
  EXPECT_EQ(sessions[0]["api_key"], "ok");
  for (const auto& l : rec.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

// Every failure ends the session with a clear error, and the loop tries again.
TEST_F(SttTest, BrokenOrHostileServiceEndsTheSessionAndIsRetried) {
  struct Case {
    const char* name;
    std::function<void(sttserver::Options&)> setup;
    std::string want;  // part of the first "stt" error
  } cases[] = {
      {"error message",
       [](auto& o) {
         o.extraSteps = {*step(R"({"error":"quota_exceeded","error_text":"no credit"})")};
       },
       "elevenlabs: quota_exceeded: no credit"},
      {"unknown message type",
       [](auto& o) { o.extraSteps = {*step(R"({"send":{"message_type":"surprise"}})")}; },
       "elevenlabs: surprise: "},
      {"refused upgrade with a body",
       [](auto& o) {
         o.refuseStatus = 401;
         o.refuseBody = "  {\"detail\":\"invalid key " + kKey + "\"}\n";
       },
       ": server answered 401 Unauthorized: {\"detail\":\"invalid key ***\"}"},
      {"garbage",
       [](auto& o) { o.extraSteps = {*step(R"({"after_bytes":8000,"raw":"\u0000{]garbage"})")}; },
       "decode message: "},
      {"huge message",
       [](auto& o) { o.extraSteps = {*step(R"({"after_bytes":8000,"huge":1100000})")}; },
       "read message: larger than 1048576 bytes"},
      {"close",
       [](auto& o) {
         o.extraSteps = {*step(R"({"after_bytes":8000,"close":1011,"reason":"busy"})")};
       },
       "connection closed by the service (1011 busy)"},
      {"drop", [](auto& o) { o.extraSteps = {*step(R"({"after_bytes":8000,"drop":true})")}; },
       "read message: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = tlsOptions();
    // Sessions that work answer the final commit at once.
    o.script = *sttserver::parseScript(
        R"({"steps": [{"on_commit": true, "send": {"message_type":
            "committed_transcript_with_timestamps", "text": ""}}]})");
    o.failSessions = 1;
    c.setup(o);
    startServer(std::move(o));
    rec.reset();
    auto e = engine();
    Run run;
    run.start(*e);
    Feeder feed(run.chunks);
    // The retry: a second session that stays up.
    ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& ls) {
      auto err =
          std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("error stt: "); });
      return std::find_if(err, ls.end(),
                          [](auto& l) { return l.ends_with(" connected testmic"); }) != ls.end();
    })) << ::testing::PrintToString(rec.lines());
    run.stop();
    auto errors = rec.starting("error stt: ");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.want), std::string::npos) << errors[0];
    for (const auto& l : rec.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    server->stop();
    server.reset();
  }
}

// Peers that never become a session: every attempt fails with a clear error, none hangs.
TEST_F(SttTest, UntrustworthyOrWrongPeersNeverConnect) {
  // Signed by the trusted authority, but for other names or out of date.
  for (const char* sub : {"other", "expired"}) {
    fs::create_directories(dir / sub);
    for (const char* f : {"ca.pem", "ca.key"}) fs::copy_file(dir / "tls" / f, dir / sub / f);
  }
  auto other = sttserver::makeCertificates((dir / "other").string(), {.hosts = {"other.example"}});
  ASSERT_TRUE(other);
  auto expired = sttserver::makeCertificates((dir / "expired").string(), {.expired = true});
  ASSERT_TRUE(expired);
  auto untrusted = sttserver::makeCertificates((dir / "untrusted").string());
  ASSERT_TRUE(untrusted);
  devserver::Options plainHttp;
  auto http = devserver::Server::start(plainHttp);
  ASSERT_TRUE(http);
  std::string httpPort = std::to_string((*http)->port());

  struct Case {
    const char* name;
    std::optional<sttserver::CertFiles> certs;  // nullopt: the plain HTTP server
    std::string url;  // empty: the stand-in's own address; "localhost": by name
    std::string want;
  } cases[] = {
      {"certificate for another host", *other, "localhost",
       "certificate verify failed: hostname mismatch"},
      {"certificate for another address", *other, "",
       "certificate verify failed: IP address mismatch"},
      {"expired certificate", *expired, "", "certificate verify failed: certificate has expired"},
      {"unknown authority", *untrusted, "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"plain HTTP answer to TLS", std::nullopt, "wss://127.0.0.1:" + httpPort, "tls handshake: "},
      {"plain HTTP server", std::nullopt, "ws://127.0.0.1:" + httpPort, "server answered 404"},
      {"nobody listening", std::nullopt, "ws://127.0.0.1:1", "connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certs) {
      auto o = tlsOptions();
      o.certFile = c.certs->serverCert;
      o.keyFile = c.certs->serverKey;
      startServer(std::move(o));
    }
    rec.reset();
    std::string url = c.url;
    if (url.empty()) url = server->baseUrl();
    if (url == "localhost") url = "wss://localhost:" + std::to_string(server->port());
    auto e = engine(url);
    Run run;
    run.start(*e);
    ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& ls) {
      return std::count_if(ls.begin(), ls.end(), [](auto& l) {
               return l.starts_with("error stt: elevenlabs: dial");
             }) >= 2;
    })) << ::testing::PrintToString(rec.lines());
    run.stop();
    EXPECT_TRUE(rec.starting("state false connected").empty());
    auto errors = rec.starting("error stt: ");
    EXPECT_NE(errors[0].find(c.want), std::string::npos) << errors[0];
    if (server) {
      EXPECT_TRUE(server->sessions().empty());
      server->stop();
      server.reset();
    }
  }
}

TEST_F(SttTest, StopWaitsBrieflyForTheAnswerToTheFinalCommit) {
  struct Case {
    const char* name;
    int delayMs;
    bool delivered;
  } cases[] = {{"answer within the grace period", 300, true}, {"answer too late", 5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = sttserver::parseScript(fmt::format(
        R"({{"steps": [{{"on_commit": true, "delay_ms": {}, "words": [["bye", 0.5, 0.7, -0.1]]}}]}})",
        c.delayMs));
    ASSERT_TRUE(script);
    auto o = tlsOptions();
    o.script = *script;
    startServer(std::move(o));
    rec.reset();
    auto e = engine();
    Run run;
    run.start(*e);
    {
      Feeder feed(run.chunks, 4);
      ASSERT_TRUE(testsupport::waitUntil(
          [&] {
            auto s = server->sessions();
            return !s.empty() && s[0]["audio_bytes"] == 4 * 8000;
          },
          60s));
    }
    auto got = run.stop();
    auto s = server->sessions();
    EXPECT_EQ(s[0]["commits"], 1);
    EXPECT_EQ(s[0]["audio_bytes"], 4 * 8000 + 320);
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u);
    EXPECT_TRUE(rec.starting("error").empty());  // a stop is no failure
    server->stop();
    server.reset();
  }

  // A stop while a chunk is still being written: the write is finished, the commit follows and
  // its answer is waited for. The service stops reading for a while after the first chunk, so
  // that a chunk larger than the sockets' buffers is still in flight when the stop comes.
  {
    auto script = sttserver::parseScript(
        R"({"steps": [{"after_bytes": 8000, "delay_ms": 1000, "partial": "busy"},
                      {"on_commit": true, "words": [["bye", 0.5, 0.7, -0.1]]}]})");
    ASSERT_TRUE(script);
    auto o = tlsOptions();
    o.script = *script;
    startServer(std::move(o));
    rec.reset();
    // The write's time limit is made long: what is tested is that the stop waits for the write,
    // not how fast a loaded machine moves 4 MiB through TLS.
    auto e = engine("", 60s);
    Run run;
    run.start(*e);
    ASSERT_TRUE(
        run.chunks.tryPut(Chunk{std::vector<uint8_t>(8000), std::chrono::system_clock::now()}));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          auto s = server->sessions();
          return !s.empty() && s[0]["audio_bytes"] == 8000;
        },
        60s));
    const size_t big = 4u << 20;
    ASSERT_TRUE(
        run.chunks.tryPut(Chunk{std::vector<uint8_t>(big), std::chrono::system_clock::now()}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return run.chunks.size() == 0; }, 60s));
    auto got = run.stop();
    auto s = server->sessions();
    EXPECT_EQ(s[0]["audio_bytes"], 8000 + big + 320);
    EXPECT_EQ(s[0]["commits"], 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, "bye");
    EXPECT_TRUE(rec.starting("error").empty());
    server->stop();
    server.reset();
  }

  // A session that never sent audio sends no final commit.
  rec.reset();
  startServer(tlsOptions());
  auto e = engine();
  Run run;
  run.start(*e);
  ASSERT_TRUE(rec.waitForLine("state false connected"));
  run.stop();
  EXPECT_EQ(server->sessions()[0]["commits"], 0);
  EXPECT_EQ(server->sessions()[0]["audio_bytes"], 0);
}

}  // namespace
}  // namespace scribe
