#include <cmath>

#include <gtest/gtest.h>

#include "scribe/engine.h"

namespace scribe {
namespace {

using std::chrono::milliseconds;
constexpr int64_t kEpoch = 1'700'000'000'000'000'000;  // some wall-clock time in ns

ElevenLabsMessage committed(std::string text, std::vector<ElevenLabsWord> words) {
  ElevenLabsMessage m;
  m.MessageType = "committed_transcript_with_timestamps";
  m.Text = std::move(text);
  m.Words = std::move(words);
  return m;
}

TEST(UtteranceFrom, UsableTranscriptsOnly) {
  ElevenLabsWord hello{"hello", 1.25, 1.75, "word", -0.1};
  ElevenLabsWord space{" ", 0.1, 9.0, "spacing", -5};
  ElevenLabsWord there{"there", 0.5, 1.0, "word", -0.3};
  struct Case {
    const char* name;
    ElevenLabsMessage msg;
    int64_t epoch;
    bool usable;
  } cases[] = {
      {"white space only", committed(" \t\n", {hello}), kEpoch, false},
      {"no word tokens", committed("uh", {space}), kEpoch, false},
      {"no words at all", committed("hello", {}), kEpoch, false},
      {"before any audio", committed("hello", {hello}), 0, false},
      {"words around another token", committed("  hello there \n", {hello, space, there}), kEpoch,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = utteranceFrom(c.msg, c.epoch);
    ASSERT_EQ(u.has_value(), c.usable);
    if (!u) continue;
    EXPECT_EQ(u->Body, "hello there");
    EXPECT_EQ(u->StartedAt.time_since_epoch(), std::chrono::nanoseconds(kEpoch + 500'000'000));
    EXPECT_EQ(u->DurationMS, 1250);
    EXPECT_DOUBLE_EQ(u->Confidence, std::exp(-0.2));
    EXPECT_EQ(u->Seq, 0);
  }
}

TEST(UtteranceFrom, HostileNumbersStayInRange) {
  auto u = utteranceFrom(committed("x", {{"x", 1e300, 1e308, "word", 1e6}}), kEpoch);
  ASSERT_TRUE(u);
  EXPECT_GT(u->StartedAt.time_since_epoch().count(), kEpoch);
  EXPECT_TRUE(std::isfinite(u->Confidence));
}

TEST(AnchorEpoch, FollowsTheChunksOnlyBeyondOneSecond) {
  const int64_t second = 1'000'000'000;
  const int64_t sent = 32000 * 10;  // ten seconds of audio already sent
  struct Case {
    const char* name;
    int64_t epoch, sent, at, want;
  } cases[] = {
      {"first chunk fixes it", 0, 0, kEpoch, kEpoch},
      {"on time", kEpoch, sent, kEpoch + 10 * second, kEpoch},
      {"0.9 s late", kEpoch, sent, kEpoch + 10 * second + 900'000'000, kEpoch},
      {"exactly 1 s late", kEpoch, sent, kEpoch + 11 * second, kEpoch},
      {"1.5 s late (dropped audio)", kEpoch, sent, kEpoch + 11 * second + second / 2,
       kEpoch + 1 * second + second / 2},
      {"1.5 s early", kEpoch, sent, kEpoch + 8 * second + second / 2,
       kEpoch - 1 * second - second / 2},
  };
  for (const auto& c : cases) EXPECT_EQ(anchorEpoch(c.epoch, c.sent, c.at), c.want) << c.name;
}

TEST(Backoff, DoublesToThirtySecondsAndResetsAfterALongSession) {
  Backoff b(kSttReconnectDelay, kSttReconnectMax);
  std::vector<int64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(b.wait(std::chrono::seconds(1)).count() / 1000);
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(b.wait(std::chrono::seconds(90)), milliseconds(2000));
  EXPECT_EQ(b.wait(std::chrono::seconds(60)), milliseconds(4000));  // a minute is not "over"
}

TEST(SttQuery, KeysInAlphabeticalOrder) {
  EXPECT_EQ(sttQuery(""),
            "audio_format=pcm_16000&commit_strategy=vad&include_timestamps=true&model_id=scribe_"
            "v2_realtime");
  EXPECT_EQ(sttQuery("en US"),
            "audio_format=pcm_16000&commit_strategy=vad&include_timestamps=true&language_code=en+"
            "US&model_id=scribe_v2_realtime");
}

// The API key goes with the upgrade request: in the clear only to this computer.
TEST(ServiceEndpoint, PlainWebSocketOnlyToALoopbackAddress) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char *host, *port;
  } cases[] = {
      {"wss://api.elevenlabs.io", true, true, "api.elevenlabs.io", "443"},
      {"wss://10.0.0.5:9000", true, true, "10.0.0.5", "9000"},
      {"ws://127.0.0.1:8080", true, false, "127.0.0.1", "8080"},
      {"ws://127.4.5.6", true, false, "127.4.5.6", "80"},
      {"ws://LocalHost:1", true, false, "LocalHost", "1"},
      {"ws://[::1]:2", true, false, "::1", "2"},
      {"ws://example.com:80", false},
      {"ws://10.0.0.5:9000", false},
      {"ws://127.0.0.1.example.com", false},
      {"ws://128.0.0.1", false},
      {"ws://127.0.0.256", false},
      {"ws://[::2]:2", false},
      {"http://127.0.0.1", false},
      {"wss://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = serviceEndpoint(c.url);
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().text());
    if (!c.ok) {
      EXPECT_EQ(e.error().text(),
                fmt::format("bad service address \"{}\" (want wss://HOST:PORT, or ws://HOST:PORT "
                            "on a loopback address)",
                            c.url));
      continue;
    }
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
  }
}

TEST(ElevenlabsMsg, DecodesTypedMembersAndRefusesOthers) {
  auto m = ElevenLabsMessage::decode(
      R"({"message_type":"committed_transcript","text":"hi","extra":[1],
          "words":[{"text":"hi","start":0.5,"end":1,"type":"word","logprob":-0.25}]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->MessageType, "committed_transcript");
  ASSERT_EQ(m->Words.size(), 1u);
  EXPECT_DOUBLE_EQ(m->Words[0].End, 1.0);
  EXPECT_DOUBLE_EQ(m->Words[0].LogProb, -0.25);

  EXPECT_TRUE(ElevenLabsMessage::decode("null"));
  EXPECT_TRUE(ElevenLabsMessage::decode("{}"));
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"message_type":3})", R"({"words":{}})",
                          R"({"words":[{"start":"0"}]})", "\xff\xfe"}) {
    EXPECT_FALSE(ElevenLabsMessage::decode(bad)) << bad;
  }
}

TEST(PeakLevel, FractionOfFullScale) {
  struct Case {
    std::vector<uint8_t> pcm;
    double want;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0, 0}, 0},
      {{0x00, 0x80}, 1.0},  // -32768
      {{0xff, 0x7f, 0x00, 0x40}, 32767.0 / 32768},
      {{0x00, 0xc0}, 0.5},         // -16384
      {{0x00, 0x20, 0xff}, 0.25},  // the odd trailing byte is ignored
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(peakLevel(c.pcm), c.want);
}

TEST(PutDropOldest, DisplacesTheOldestWaitingChunk) {
  Queue<Chunk> q(2);
  auto chunk = [](uint8_t b) { return Chunk{{b}, core::kZeroTime}; };
  EXPECT_TRUE(putDropOldest(q, chunk(1)));
  EXPECT_TRUE(putDropOldest(q, chunk(2)));
  EXPECT_TRUE(putDropOldest(q, chunk(3)));
  std::vector<uint8_t> left;
  while (auto c = q.tryTake()) left.push_back(c->pcm[0]);
  EXPECT_EQ(left, (std::vector<uint8_t>{2, 3}));
  q.close();
  EXPECT_FALSE(putDropOldest(q, chunk(4)));
}

TEST(SpeechBatch, RoundTripAndRefusals) {
  SpeechBatch b{"abcdef0123456789",
                {{1, core::fromUnixMillis(1'700'000'000'250), 1250, "hello <there>", 0.8}}};
  auto back = SpeechBatch::decode(b.encode());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Session, b.Session);
  EXPECT_EQ(back->Utterances, b.Utterances);
  for (const char* bad : {"not json", "[]", R"({"utterances":{}})", R"({"session":1})",
                          R"({"utterances":[{"started_at":"yesterday"}]})",
                          R"({"utterances":[{"seq":"1"}]})", R"({"utterances":[3]})"})
    EXPECT_FALSE(SpeechBatch::decode(bad)) << bad;
}

}  // namespace
}  // namespace scribe
