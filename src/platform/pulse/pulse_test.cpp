// The microphone layer against a real sound server: speech played into a null sink comes out of
// the test microphone and through the capture byte for byte, in 250 ms chunks stamped by audio
// time; unplugging, a switched default, a dead server and the device list.
#include "platform/pulse/pulse.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "pulseserver/pulseserver.h"
#include "pulseserver/silent.h"

namespace pulse {
namespace {

using namespace std::chrono_literals;

// Collects what a capture hands on and lets the test wait for a state of it.
class Recorder {
 public:
  void add(scribe::Chunk c) {
    std::lock_guard lk(mu_);
    if (returned_) lateEmit_ = true;
    chunks_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Waits until pred(chunks) holds; false when the capture ended first or a minute passed
  // (a safety net only: the states waited for come within seconds).
  bool waitFor(const std::function<bool(const std::vector<scribe::Chunk>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return pred(chunks_) || returned_; }) && pred(chunks_);
  }
  void captureReturned(core::Status st) {
    std::lock_guard lk(mu_);
    returned_ = true;
    result_ = std::move(st);
    cv_.notify_all();
  }
  bool waitReturned() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return returned_; });
  }
  core::Status result() {
    std::lock_guard lk(mu_);
    return result_;
  }
  std::vector<scribe::Chunk> chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  bool lateEmit() {
    std::lock_guard lk(mu_);
    return lateEmit_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<scribe::Chunk> chunks_;
  bool returned_ = false;
  bool lateEmit_ = false;
  core::Status result_;
};

// A capture running on its own thread until cancelled or failed.
class RunningCapture {
 public:
  RunningCapture(const std::string& server, const std::string& device) {
    auto [ctx, cancel] = core::Context::background().withCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, server, device] {
      auto st = captureDevice(ctx, device, [this](scribe::Chunk c) { rec.add(std::move(c)); },
                              {.server = server});
      rec.captureReturned(std::move(st));
    });
  }
  ~RunningCapture() { stop(); }
  core::Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return rec.result();
  }
  Recorder rec;

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
};

std::string joined(const std::vector<scribe::Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out.append(c.pcm.begin(), c.pcm.end());
  return out;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::PulseServer::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    auto raw =
        testsupport::speak("the quick brown fox jumps over the lazy dog", server_->dir(), "speech");
    ASSERT_TRUE(raw) << raw.error().text();
    rawPath_ = *raw;
    speech_ = core::readFile(rawPath_).value_or("");
    ASSERT_GT(speech_.size(), 32000u);
  }
  // Plays the speech into the sink and waits until the capture has handed all of it on.
  void playAndExpectHeard(RunningCapture& cap, const std::string& sink) {
    // Wait for the stream to deliver before playing, so that nothing is played into a
    // stream that has not started.
    ASSERT_TRUE(cap.rec.waitFor([](const auto& c) { return !c.empty(); }))
        << cap.rec.result().error().text();
    auto player = server_->play(rawPath_, sink);
    ASSERT_TRUE(player) << player.error().text();
    ASSERT_EQ(player->wait(), 0);
    EXPECT_TRUE(cap.rec.waitFor([&](const auto& chunks) {
      return joined(chunks).find(speech_) != std::string::npos;
    })) << "the capture never contained the played speech";
  }

  std::unique_ptr<testsupport::PulseServer> server_;
  std::string rawPath_;
  std::string speech_;
};

TEST_F(PulseTest, CaptureHandsOnWhatWasPlayedInChunksSpacedByAudioTime) {
  for (const std::string& device :
       {std::string(testsupport::PulseServer::kMicrophone), std::string()}) {
    SCOPED_TRACE("device " + core::quote(device));
    auto before = std::chrono::system_clock::now();
    RunningCapture cap(server_->address(), device);
    playAndExpectHeard(cap, testsupport::PulseServer::kSink);
    EXPECT_TRUE(cap.stop().error().is(core::ErrCanceled()));
    EXPECT_FALSE(cap.rec.lateEmit());
    auto chunks = cap.rec.chunks();
    ASSERT_GE(chunks.size(), 2u);
    // The first sample was recorded after the capture began and before the first chunk was
    // handed on; the rest follow at exactly 250 ms of audio each.
    EXPECT_GE(chunks.front().at, before - 1s);
    EXPECT_LE(chunks.front().at, std::chrono::system_clock::now());
    for (size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].pcm.size(), scribe::kCaptureChunkBytes) << i;
      EXPECT_EQ(chunks[i].at - chunks.front().at, i * 250ms) << i;
    }
  }
}

TEST_F(PulseTest, DefaultSourceFollowsTheServer) {
  // A second microphone that hears only its own sink; once it is the default, an empty device
  // records from it.
  ASSERT_TRUE(server_->addSink("otherfeed"));
  ASSERT_TRUE(server_->addMicrophone("othermic", "Other Microphone", "otherfeed"));
  ASSERT_TRUE(server_->setDefaultSource("othermic"));
  RunningCapture cap(server_->address(), "");
  playAndExpectHeard(cap, "otherfeed");
}

TEST_F(PulseTest, UnpluggedMicrophoneEndsTheCapture) {
  {
    RunningCapture cap(server_->address(), testsupport::PulseServer::kMicrophone);
    ASSERT_TRUE(cap.rec.waitFor([](const auto& c) { return !c.empty(); }));
    ASSERT_TRUE(server_->unloadModule(server_->microphoneModule()));
    ASSERT_TRUE(cap.rec.waitReturned());
    auto st = cap.rec.result();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "microphone \"testmic\" not found (unplugged?): Entity killed");
  }
  // Choosing it again fails at once, with the same shape; the default is not used instead.
  auto st = captureDevice(core::Context::background(), "testmic", [](scribe::Chunk) {},
                          {.server = server_->address()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "microphone \"testmic\" not found (unplugged?): No such entity");
}

TEST_F(PulseTest, DeadServer) {
  RunningCapture cap(server_->address(), "");
  ASSERT_TRUE(cap.rec.waitFor([](const auto& c) { return !c.empty(); }));
  server_->kill();
  ASSERT_TRUE(cap.rec.waitReturned());
  ASSERT_FALSE(cap.rec.result());
  EXPECT_EQ(cap.rec.result().error().text(), "capture ended: Connection terminated");

  auto st = captureDevice(core::Context::background(), "", [](scribe::Chunk) {},
                          {.server = server_->address()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create capture queue: Connection refused");
  auto list = listDevices({.server = server_->address()});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "list audio devices: Connection refused");
}

TEST_F(PulseTest, ListsMicrophonesNotMonitors) {
  using Devices = std::vector<std::tuple<std::string, std::string, bool>>;
  auto list = [&]() {
    Devices out;
    auto ds = listDevices({.server = server_->address()});
    EXPECT_TRUE(ds) << ds.error().text();
    if (ds)
      for (const auto& d : *ds) out.emplace_back(d.ID, d.Name, d.Default);
    return out;
  };
  EXPECT_EQ(list(), (Devices{{"testmic", "Test Microphone", true}}));

  auto second = server_->addMicrophone("second", "Test Microphone");  // same name, other ID
  ASSERT_TRUE(second);
  auto nameless = server_->addMicrophone("nameless", "");  // listed under its ID
  ASSERT_TRUE(nameless);
  ASSERT_TRUE(server_->setDefaultSource("second"));
  EXPECT_EQ(list(), (Devices{{"testmic", "Test Microphone", false},
                             {"second", "Test Microphone", true},
                             {"nameless", "nameless", false}}));

  // Only monitors left: no microphone, and that is not an error.
  ASSERT_TRUE(server_->unloadModule(*second));
  ASSERT_TRUE(server_->unloadModule(*nameless));
  ASSERT_TRUE(server_->unloadModule(server_->microphoneModule()));
  EXPECT_EQ(list(), Devices{});
}

TEST_F(PulseTest, CancelledBeforeStartReturnsTheContextsError) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  cancel();
  bool emitted = false;
  auto st = captureDevice(ctx, "", [&](scribe::Chunk) { emitted = true; },
                          {.server = server_->address()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrCanceled()));
  EXPECT_FALSE(emitted);
}

// Connecting to a server that never answers ends with the caller's context, or after the
// connection time limit when nobody ends it.
TEST(SilentSoundServer, ConnectingEndsWithTheContextOrTheTimeLimit) {
  testsupport::SilentPulseServer silent;
  {
    RunningCapture cap(silent.address(), "");
    ASSERT_TRUE(silent.waitAccepted());
    auto st = cap.stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(core::ErrCanceled())) << st.error().text();
  }
  {
    auto [ctx, cancel] = core::Context::background().withCancel();
    std::thread canceller([&, cancel = cancel] {
      if (silent.waitAccepted()) cancel();
    });
    auto list = listDevices({.server = silent.address(), .connectTimeout = 1h}, ctx);
    canceller.join();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is(core::ErrCanceled())) << list.error().text();
  }
  auto list = listDevices({.server = silent.address(), .connectTimeout = 100ms});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "list audio devices: the sound server did not answer");
  auto st = captureDevice(core::Context::background(), "", [](scribe::Chunk) {},
                          {.server = silent.address(), .connectTimeout = 100ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create capture queue: the sound server did not answer");
}

}  // namespace
}  // namespace pulse
