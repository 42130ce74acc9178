// The transcription worker in the coordinator, against a private sound server, the
// speech-to-text stand-in and the stand-in server: what the status, the events and the tail
// show for the ways the voice module runs.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "companion/services_register.h"
#include "core/files.h"
#include "platform/pulse/pulse.h"
#include "pulseserver/pulseserver.h"
#include "pulseserver/silent.h"
#include "scribe/delivery.h"
#include "sttserver/certs.h"
#include "sttserver/server.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/logcapture.h"
#include "support/scoped_env.h"
#include "support/scribe/recorder.h"
#include "support/tempdir.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kToken = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";
const std::string kKey = "sk_worker_0a1b2c3d4e5f";

class ScribeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()); }

  config::Config paired() {
    config::Config c;
    c.ServerURL = server.url();
    c.HookToken = kToken;
    return c;
  }
  void make(config::Config cfg) {
    ASSERT_TRUE(config::saveConfig(cfg));
    comp = std::make_unique<Companion>(std::move(cfg));
    comp->setApp(&app);
    if (pulse) comp->scribe().setAudio(pulse::audioInput({.server = pulse->address()}));
  }
  std::string speechDir() { return *config::outboxDir(comp->configCopy()) + "/speech"; }
  std::vector<core::Json> statuses() {
    std::vector<core::Json> out;
    for (const auto& e : app.events())
      if (e.name == "scribe:status") out.push_back(e.payload);
    return out;
  }
  bool waitStatus(const std::function<bool(const core::Json&)>& pred) {
    return testsupport::waitUntil(
        [&] {
          auto s = statuses();
          return !s.empty() && pred(s.back());
        },
        60s);
  }
  void startPulse() {
    auto p = testsupport::PulseServer::start();
    ASSERT_TRUE(p) << p.error().text();
    pulse = std::move(*p);
  }

  testsupport::TempHome home;
  testsupport::DevServer server{testsupport::DevServer::tokenArgs({kToken})};
  std::unique_ptr<testsupport::PulseServer> pulse;
  testsupport::RecordingApp app;
  std::unique_ptr<Companion> comp;
};

TEST_F(ScribeWorkerTest, DisarmedItDeliversTheOutboxAtOnce) {
  make(paired());
  fs::create_directories(speechDir());
  for (int64_t seq : {1, 2, 3}) {
    scribe::SpeechBatch b{"00112233aabbccdd",
                          {{seq, std::chrono::system_clock::now() - 1h, 500, "queued", 0.9}}};
    ASSERT_TRUE(core::writeFileAtomic(speechDir() + "/" + scribe::spoolName(b.Session, seq),
                                      b.encode(), 0644));
  }
  ASSERT_EQ(comp->scribe().status().Pending, 3);
  comp->scribe().start();
  ASSERT_TRUE(waitStatus([](const core::Json& s) { return s["pending"] == 0; }));
  auto s = comp->scribe().status();
  EXPECT_FALSE(s.Armed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.STT, "");
  EXPECT_EQ(s.Stored, 0);  // the outbox-only task has no delivered hook
  auto batches = core::parseJson(server.request("GET", "/_dev/speech").body);
  ASSERT_TRUE(batches);
  EXPECT_EQ(batches->size(), 3u);
}

TEST_F(ScribeWorkerTest, ArmedWithoutAKeyOnlyMetersTheMicrophone) {
  startPulse();
  auto cfg = paired();
  cfg.ScribeArmed = true;
  cfg.ScribeDeviceID = testsupport::PulseServer::kMicrophone;
  make(cfg);
  comp->scribe().start();
  ASSERT_TRUE(app.waitFor("scribe:level", 4, 30s));
  ASSERT_TRUE(waitStatus([](const core::Json& s) { return s["capturing"] == true; }));
  auto s = comp->scribe().status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.STT, "no key");
  EXPECT_EQ(s.Device, "testmic");
  EXPECT_EQ(s.Problem, "");
  for (const auto& e : app.events()) EXPECT_NE(e.name, "scribe:line");

  // A stop ends the engine's run: its last report is "off".
  comp->scribe().stop();
  EXPECT_EQ(statuses().back()["stt"], "off");
  EXPECT_FALSE(comp->scribe().status().Running);
}

TEST_F(ScribeWorkerTest, AnUnpluggedMicrophoneStopsTheRunAndIsKept) {
  startPulse();
  auto cfg = paired();
  cfg.ScribeDeviceID = "alsa_input.gone";
  make(cfg);
  auto armed = comp->scribe().arm(true);
  ASSERT_TRUE(armed.Saved) << armed.Saved.error().text();
  ASSERT_TRUE(waitStatus([](const core::Json& s) { return s["problem"] != ""; }));
  auto s = comp->scribe().status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.STT, "off");
  EXPECT_TRUE(s.Problem.starts_with("microphone \"alsa_input.gone\" not found (unplugged?): "))
      << s.Problem;
  EXPECT_EQ(config::loadConfig().cfg.ScribeDeviceID, "alsa_input.gone");

  // Disarming keeps the problem; the outbox-only task runs instead.
  auto off = comp->scribe().arm(false);
  ASSERT_TRUE(off.Saved);
  EXPECT_FALSE(off.Status.Armed);
  EXPECT_FALSE(off.Status.Running);
  EXPECT_EQ(off.Status.Problem, s.Problem);
  EXPECT_FALSE(config::loadConfig().cfg.ScribeArmed);
}

// A sound server that accepts and never answers holds up nothing: disarming (as a settings save
// or a pairing restarts the module), the worker's stop at shutdown and the microphone list
// return while the capture still waits for the server. The limit below only keeps a hang from
// stalling the suite; the client library's own time limit is longer.
TEST_F(ScribeWorkerTest, ASilentSoundServerHoldsUpNothing) {
  testsupport::SilentPulseServer silent;
  make(paired());
  comp->scribe().setAudio(
      pulse::audioInput({.server = silent.address(), .connectTimeout = std::chrono::hours(1)}));
  auto returns = [](std::function<void()> fn) {
    core::Signal done;
    std::thread t([&] {
      fn();
      done.set();
    });
    bool ok = done.waitFor(20s);
    t.join();
    return ok;
  };
  auto armed = comp->scribe().arm(true);
  ASSERT_TRUE(armed.Saved) << armed.Saved.error().text();
  ASSERT_TRUE(silent.waitAccepted());
  EXPECT_TRUE(returns([&] { EXPECT_TRUE(comp->scribe().arm(false).Saved); }));
  EXPECT_TRUE(returns([&] { comp->scribe().stop(); }));

  comp->scribe().setAudio(pulse::audioInput({.server = silent.address(), .connectTimeout = 100ms}));
  auto devices = comp->scribe().devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text(), "list audio devices: the sound server did not answer");
}

// A save that fails leaves everything as it was and says so beside the unchanged status.
TEST_F(ScribeWorkerTest, ArmingWhoseSaveFailsReturnsTheUnchangedStatus) {
  make(paired());
  comp->scribe().start();
  const std::string file = config::configPath().value();
  ASSERT_TRUE(fs::remove(file));
  fs::create_directory(file);  // the configuration cannot be replaced now
  auto armed = comp->scribe().arm(true);
  ASSERT_FALSE(armed.Saved);
  EXPECT_NE(armed.Saved.error().text(), "");
  EXPECT_FALSE(armed.Status.Armed);
  EXPECT_FALSE(armed.Status.Running);
  EXPECT_FALSE(comp->configCopy().ScribeArmed);
  fs::remove(file);
}

TEST_F(ScribeWorkerTest, SpeechBecomesLinesAndDeliveredCounts) {
  startPulse();
  testsupport::TempDir dir("scribe-worker");
  auto certs = sttserver::makeCertificates(dir / "tls");
  ASSERT_TRUE(certs);
  testsupport::ScopedEnv trust("SSL_CERT_FILE", certs->caCert);
  sttserver::Options so;
  so.certFile = certs->serverCert;
  so.keyFile = certs->serverKey;
  so.apiKey = kKey;
  auto stt = sttserver::Server::start(so);
  ASSERT_TRUE(stt);
  auto raw = testsupport::speak("hello world", dir.path(), "hello");
  ASSERT_TRUE(raw);

  testsupport::LogCapture logs;
  auto cfg = paired();
  cfg.ScribeArmed = true;
  cfg.ScribeDeviceID = testsupport::PulseServer::kMicrophone;
  cfg.STTAPIKey = kKey;
  make(cfg);
  comp->scribe().setServiceURL((*stt)->baseUrl());
  comp->scribe().start();
  ASSERT_TRUE(waitStatus([](const core::Json& s) { return s["stt"] == "connected"; }));
  auto player = pulse->play(*raw);
  ASSERT_TRUE(player);
  ASSERT_EQ(player->wait(), 0);
  ASSERT_TRUE(app.waitFor("scribe:line", 1, 60s));
  // The batch goes out at the next push tick; stored counts what the server newly stored.
  ASSERT_TRUE(waitStatus([](const core::Json& s) { return s["stored"].get<int64_t>() >= 1; }));
  auto lines = comp->scribe().lines();
  ASSERT_FALSE(lines.empty());
  auto batches = core::parseJson(server.request("GET", "/_dev/speech").body);
  ASSERT_TRUE(batches && !batches->empty());
  EXPECT_EQ((*batches)[0]["utterances"][0]["body"], lines.back().Body);

  // Services: the same through the bound methods.
  Services services;
  registerServices(services, {.companion = *comp});
  auto listed = services.call("ScribeService.Lines", core::Json::array());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["body"], lines.front().Body);
  auto devices = services.call("ScribeService.Devices", core::Json::array());
  ASSERT_TRUE(devices) << devices.error().text();
  EXPECT_EQ((*devices)[0]["id"], "testmic");
  EXPECT_EQ((*devices)[0]["default"], true);

  comp->scribe().stop();
  EXPECT_FALSE(logs.contains(kKey));
  for (const auto& e : app.events())
    EXPECT_EQ(core::marshalJson(e.payload).find(kKey), std::string::npos);
}

TEST_F(ScribeWorkerTest, TheTailKeepsTheNewestTwentyLines) {
  make(paired());
  for (int i = 1; i <= 21; ++i)
    comp->scribe().onUtterance(
        {i, core::fromUnixMillis(1'700'000'000'000 + i), 100, fmt::format("line {}", i), 0.5});
  auto lines = comp->scribe().lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front().Body, "line 21");
  EXPECT_EQ(lines.back().Body, "line 2");
  EXPECT_TRUE(app.waitFor("scribe:line", 21, 1s));
}

}  // namespace
}  // namespace companion
