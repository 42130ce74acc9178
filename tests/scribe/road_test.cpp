// The whole road of an utterance: speech played into a private sound server, captured from its
// test microphone, streamed over TLS to the speech-to-text stand-in with real recognition, turned
// into utterances and delivered in batches to the stand-in server process.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/strings.h"
#include "platform/pulse/pulse.h"
#include "pulseserver/pulseserver.h"
#include "scribe/engine.h"
#include "sttserver/certs.h"
#include "sttserver/recognizer.h"
#include "sttserver/server.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/logcapture.h"
#include "support/scoped_env.h"
#include "support/scribe/recorder.h"
#include "support/tempdir.h"

namespace scribe {
namespace {

using namespace std::chrono_literals;
const std::string kToken = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";
const std::string kKey = "sk_road_2b7e151628aed2a6abf71588";

// What the recogniser makes of the original audio file, followed by silence that ends the
// utterance.
std::string recognise(const std::string& pcm) {
  auto r = sttserver::Recognizer::create({});
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  std::vector<std::string> texts;
  for (const auto& t : (*r)->feed(pcm + std::string(32000, '\0')))
    if (t.committed && !t.text.empty()) texts.push_back(t.text);
  if (auto t = (*r)->commit(); !t.text.empty()) texts.push_back(t.text);
  std::string all;
  for (const auto& t : texts) all += (all.empty() ? "" : " ") + t;
  return all;
}

TEST(Road, SpeechThroughCaptureSessionAndDeliveryToTheServer) {
  testsupport::TempDir dir("scribe-road");
  testsupport::LogCapture logs;
  auto pulse = testsupport::PulseServer::start();
  ASSERT_TRUE(pulse) << pulse.error().text();
  auto raw =
      testsupport::speak("the quick brown fox jumps over the lazy dog", dir.path(), "speech");
  ASSERT_TRUE(raw) << raw.error().text();
  std::string played = *core::readFile(*raw);

  auto certs = sttserver::makeCertificates(dir / "tls");
  ASSERT_TRUE(certs) << certs.error().text();
  testsupport::ScopedEnv trust("SSL_CERT_FILE", certs->caCert);
  sttserver::Options so;
  so.certFile = certs->serverCert;
  so.keyFile = certs->serverKey;
  so.apiKey = kKey;
  so.audioDir = dir / "audio";
  std::filesystem::create_directories(so.audioDir);
  auto stt = sttserver::Server::start(so);
  ASSERT_TRUE(stt) << stt.error().text();

  testsupport::DevServer server(testsupport::DevServer::tokenArgs({kToken}));
  ASSERT_TRUE(server.ok());

  testsupport::ScribeRecorder rec;
  Options o;
  o.DeviceID = testsupport::PulseServer::kMicrophone;
  o.APIKey = kKey;
  o.ServerURL = server.url();
  o.Token = kToken;
  o.Outbox = dir / "speech";
  o.Hooks = rec.hooks();
  o.Audio = pulse::audioInput({.server = (*pulse)->address()});
  o.STTURL = (*stt)->baseUrl();
  o.PushEvery = 100ms;
  auto engine = std::make_shared<Engine>(o);
  auto [ctx, cancel] = core::Context::background().withCancel();
  core::Status result;
  std::thread run([&, ctx = ctx] { result = engine->Run(ctx); });
  struct Join {
    std::thread& t;
    core::CancelFunc stop;
    ~Join() {
      stop();
      if (t.joinable()) t.join();
    }
  } join{run, cancel};

  ASSERT_TRUE(rec.waitForLine("state true connected testmic"));
  auto playing = (*pulse)->play(*raw);
  ASSERT_TRUE(playing) << playing.error().text();
  ASSERT_EQ(playing->wait(), 0);
  // The recogniser commits once it hears silence after the speech; the batch follows.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        auto batches = core::parseJson(server.request("GET", "/_dev/speech").body);
        return batches && batches->is_array() && !batches->empty();
      },
      60s));
  cancel();
  run.join();
  EXPECT_TRUE(result) << result.error().text();

  // The audio arrived at the service byte for byte.
  auto heard = core::readFile(dir / "audio/session-1.raw");
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find(played), std::string::npos) << "played audio not found in what was sent";

  // The service's words are the recogniser's words for the original file.
  auto utterances = rec.utterances();
  ASSERT_FALSE(utterances.empty());
  std::string said;
  for (const auto& u : utterances) said += (said.empty() ? "" : " ") + u.Body;
  EXPECT_EQ(said, recognise(played));
  EXPECT_GT(utterances[0].Confidence, 0);
  EXPECT_GT(utterances[0].DurationMS, 0);

  // Delivered as batches of this engine's session, in order, each line once.
  auto batches = core::parseJson(server.request("GET", "/_dev/speech").body);
  ASSERT_TRUE(batches);
  std::vector<Utterance> delivered;
  for (const auto& b : *batches) {
    auto batch = SpeechBatch::decode(core::marshalJson(b));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->Session, engine->Session());
    for (auto& u : batch->Utterances) delivered.push_back(u);
  }
  ASSERT_EQ(delivered.size(), utterances.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(delivered[i].Body, utterances[i].Body);
    EXPECT_EQ(delivered[i].StartedAt, utterances[i].StartedAt);
  }
  // The first word started while the speech was playing, on the capture's clock.
  EXPECT_GE(rec.levels(), 1);
  EXPECT_GT(rec.maxLevel(), 0.05);
  EXPECT_TRUE(rec.starting("error").empty()) << ::testing::PrintToString(rec.lines());
  EXPECT_FALSE(logs.contains(kKey));
  EXPECT_FALSE(logs.contains(kToken));
}

}  // namespace
}  // namespace scribe
