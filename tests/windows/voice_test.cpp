// The Windows microphone layer under Wine against real peers on the Linux side: a private sound
// server (Wine's audio goes to the server named by PULSE_SERVER in the Wine process's
// environment), the speech-to-text stand-in with real recognition and the stand-in server.
// voice_probe.exe does the Windows half; this program is built for Linux and started by the
// Windows build's CTest with QORV_WINE (the Wine runner) and QORV_VOICE_PROBE (the probe).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/files.h"
#include "core/json.h"
#include "pulseserver/pulseserver.h"
#include "scribe/utterance.h"
#include "sttserver/recognizer.h"
#include "sttserver/server.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
const std::string kToken = "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";
const std::string kKey = "sk_wine_6bc1bee22e409f96e93d7e11";

std::string winPath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

struct Microphone {
  std::string id;
  bool isDefault = false;
};

// Runs voice_probe.exe under Wine against the sound server; its output lines come through
// readLine(). With `input`, its standard input is a pipe that closeInput() ends.
class Probe {
 public:
  static core::Result<Probe> start(const testsupport::PulseServer& pulse,
                                   std::vector<std::string> args, bool input = false) {
    const char* wine = std::getenv("QORV_WINE");
    const char* exe = std::getenv("QORV_VOICE_PROBE");
    if (!wine || !exe) return core::fail("QORV_WINE and QORV_VOICE_PROBE must be set");
    args.insert(args.begin(), {wine, exe});
    testsupport::ChildOptions o;
    o.extraEnv = pulse.env();
    Probe p;
    if (input) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return core::fail("pipe: " + core::errnoText(errno));
      o.fds.emplace_back(fds[0], 0);
      p.input_ = fds[1];
      auto c = testsupport::Child::spawn(args, o);
      close(fds[0]);
      if (!c) return core::fail(c.error());
      p.child_.emplace(std::move(*c));
    } else {
      o.stdinNull = true;
      auto c = testsupport::Child::spawn(args, o);
      if (!c) return core::fail(c.error());
      p.child_.emplace(std::move(*c));
    }
    return p;
  }
  Probe() = default;
  Probe(Probe&& o) noexcept : child_(std::move(o.child_)), input_(std::exchange(o.input_, -1)) {}
  ~Probe() { closeInput(); }

  // The next line that starts with `prefix`; the lines before it are kept in seen().
  core::Result<std::string> lineStarting(const std::string& prefix,
                                         std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto line = child_->readLine(left);
      if (!line) break;
      seen_.push_back(*line);
      if (line->starts_with(prefix)) return *line;
    }
    return core::failf("no line {} from the probe; it said: {}", core::quote(prefix),
                       ::testing::PrintToString(seen_));
  }
  const std::vector<std::string>& seen() const { return seen_; }
  void closeInput() {
    if (input_ >= 0) close(std::exchange(input_, -1));
  }
  int wait() { return child_->wait(); }

 private:
  std::optional<testsupport::Child> child_;
  int input_ = -1;
  std::vector<std::string> seen_;
};

// The microphones Wine shows for the sound server, by name.
std::map<std::string, Microphone> microphones(const testsupport::PulseServer& pulse) {
  std::map<std::string, Microphone> out;
  auto p = Probe::start(pulse, {"list"});
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return out;
  while (auto line = p->lineStarting("device ", 60s)) {
    // "device <default> <id> <name>"; ids have no spaces
    std::istringstream in(line->substr(7));
    int def = 0;
    Microphone m;
    in >> def >> m.id;
    m.isDefault = def == 1;
    std::string name;
    std::getline(in >> std::ws, name);
    out[name] = m;
  }
  EXPECT_EQ(p->wait(), 0);
  return out;
}

class WineVoice : public ::testing::Test {
 protected:
  static constexpr const char* kHeadsetName = "Kopfhörer-Mikrofon Jürgen";

  void SetUp() override {
    auto s = testsupport::PulseServer::start();
    ASSERT_TRUE(s) << s.error().text();
    pulse_ = std::move(*s);
    // A second microphone whose name is not ASCII: names come through as UTF-8.
    ASSERT_TRUE(pulse_->addMicrophone("headset", kHeadsetName));
    auto mics = microphones(*pulse_);
    EXPECT_TRUE(mics.contains(kHeadsetName)) << ::testing::PrintToString(mics.size());
    auto it = mics.find(testsupport::PulseServer::kMicrophoneDescription);
    ASSERT_NE(it, mics.end()) << "no test microphone among " << mics.size();
    mic_ = it->second.id;
    int defaults = 0;
    for (const auto& [name, m] : mics) defaults += m.isDefault ? 1 : 0;
    EXPECT_EQ(defaults, 1);
  }

  testsupport::TempDir dir_{"wine-voice"};
  std::unique_ptr<testsupport::PulseServer> pulse_;
  std::string mic_;
};

// What the recogniser makes of the original audio file, followed by silence.
std::string recognise(const std::string& pcm) {
  auto r = sttserver::Recognizer::create({});
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  std::string all;
  auto add = [&all](const std::string& t) {
    if (!t.empty()) all += (all.empty() ? "" : " ") + t;
  };
  for (const auto& t : (*r)->feed(pcm + std::string(32000, '\0')))
    if (t.committed) add(t.text);
  add((*r)->commit().text);
  return all;
}

TEST_F(WineVoice, SpeechThroughTheMicrophoneIsTranscribedAndDelivered) {
  auto raw =
      testsupport::speak("the quick brown fox jumps over the lazy dog", dir_.path(), "speech");
  ASSERT_TRUE(raw) << raw.error().text();
  sttserver::Options so;
  so.apiKey = kKey;
  so.audioDir = dir_ / "audio";
  std::filesystem::create_directories(so.audioDir);
  auto stt = sttserver::Server::start(so);
  ASSERT_TRUE(stt) << stt.error().text();
  testsupport::DevServer server(testsupport::DevServer::tokenArgs({kToken}));
  ASSERT_TRUE(server.ok());

  auto probe = Probe::start(
      *pulse_,
      {"road", (*stt)->baseUrl(), kKey, server.url(), kToken, winPath(dir_ / "outbox"), mic_},
      true);
  ASSERT_TRUE(probe) << probe.error().text();
  auto connected = probe->lineStarting("state true connected");
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(*connected, "state true connected " + mic_);
  auto playing = pulse_->play(*raw);
  ASSERT_TRUE(playing) << playing.error().text();
  ASSERT_EQ(playing->wait(), 0);
  auto delivered = probe->lineStarting("delivered ", 90s);
  ASSERT_TRUE(delivered) << delivered.error().text();
  probe->closeInput();
  ASSERT_TRUE(probe->lineStarting("stopped"));
  EXPECT_EQ(probe->wait(), 0);

  std::vector<std::string> said;
  bool heard = false;
  for (const auto& l : probe->seen()) {
    if (l == "level") heard = true;
    if (l.starts_with("utterance ")) said.push_back(l.substr(l.find(' ', 10) + 1));
    EXPECT_FALSE(l.starts_with("error ")) << l;
  }
  ASSERT_FALSE(said.empty()) << ::testing::PrintToString(probe->seen());
  EXPECT_TRUE(heard) << "the level meter never saw the speech";
  // The words the service heard from the Windows capture are the words of the original file.
  std::string all;
  for (const auto& t : said) all += (all.empty() ? "" : " ") + t;
  EXPECT_EQ(all, recognise(*core::readFile(*raw)));

  // And they arrived at the server in order, each once.
  auto batches = core::parseJson(server.request("GET", "/_dev/speech").body);
  ASSERT_TRUE(batches && batches->is_array() && !batches->empty());
  std::vector<std::string> bodies;
  for (const auto& b : *batches) {
    auto batch = scribe::SpeechBatch::decode(core::marshalJson(b));
    ASSERT_TRUE(batch);
    for (const auto& u : batch->Utterances) bodies.push_back(u.Body);
  }
  EXPECT_EQ(bodies, said);
}

// A chosen microphone that is gone fails the capture as on Linux.
TEST_F(WineVoice, AnUnpluggedMicrophoneIsNotFound) {
  ASSERT_TRUE(pulse_->unloadModule(pulse_->microphoneModule()));
  auto probe = Probe::start(*pulse_, {"soak", "1", mic_});
  ASSERT_TRUE(probe) << probe.error().text();
  auto err = probe->lineStarting("error ");
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_TRUE(
      err->starts_with("error microphone " + core::quote(mic_) + " not found (unplugged?): "))
      << *err;
  EXPECT_EQ(probe->wait(), 1);
}

// Capture over a long time (QORV_VOICE_SOAK_SECONDS, ten minutes unless set) loses no audio:
// the chunks keep pace with the time they took to arrive, and each one's time is the first
// one's plus 250 ms per chunk before it.
TEST_F(WineVoice, LongCaptureDropsNoChunk) {
  const int seconds = std::stoi(core::getEnvNonEmpty("QORV_VOICE_SOAK_SECONDS").value_or("600"));
  auto probe = Probe::start(*pulse_, {"soak", std::to_string(seconds), mic_});
  ASSERT_TRUE(probe) << probe.error().text();
  auto summary = probe->lineStarting("chunks ", std::chrono::seconds(seconds) + 120s);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(probe->wait(), 0);
  std::istringstream in(*summary);
  std::string k1, k2, k3, k4;
  int64_t chunks = 0, lostMs = 0, offClock = 0, shortChunks = 0;
  in >> k1 >> chunks >> k2 >> lostMs >> k3 >> offClock >> k4 >> shortChunks;
  ASSERT_EQ(k4, "short") << *summary;
  // The capture starts within the run (Wine and the stream take a moment) and keeps going.
  EXPECT_GE(chunks * 250, seconds * 1000LL - 3000) << *summary;
  EXPECT_LT(lostMs, 125) << *summary;
  EXPECT_EQ(offClock, 0) << *summary;
  EXPECT_EQ(shortChunks, 0) << *summary;
}

}  // namespace
