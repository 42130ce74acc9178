// The stand-in speech-to-text service against a real WebSocket client: the upgrade checks,
// every scripted action, TLS with a test authority, the inspection record, and the recogniser
// giving the same words over the wire as on the original audio.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "sttserver/certs.h"
#include "sttserver/recognizer.h"
#include "sttserver/server.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace sttserver {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What an ordinary client asks for; with include_timestamps=true each commit arrives as two
// messages.
const std::string kQuery =
    "?audio_format=pcm_16000&commit_strategy=vad&include_timestamps=true&model_id=scribe_v2_"
    "realtime";

using testsupport::TempDir;

// A client like the companion's: one upgrade with headers, JSON text messages.
class Client {
 public:
  // Connects and upgrades; on a refusal returns the HTTP status and body instead.
  struct Refusal {
    // 0 means that the server did not refuse, which ok() relies on.
    int status = 0;
    std::string body;
  };

  Client(uint16_t port, const std::string& key,
         const std::string& target = std::string(kRealtimePath) + kQuery,
         ssl::context* tls = nullptr, const std::string& host = "127.0.0.1")
      : port_(port) {
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec_);
    if (ec_) return;
    if (tls) {
      tlsWs_.emplace(std::move(sock), *tls);
      auto& s = tlsWs_->next_layer();
      SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
      // Without this the client would accept any certificate, and the bad ones in the TLS test
      // would connect.
      s.set_verify_mode(ssl::verify_peer);
      // The chain alone says nothing about the name; this is what rejects a properly signed
      // certificate for another host.
      s.set_verify_callback(ssl::host_name_verification(host));
      s.handshake(ssl::stream_base::client, ec_);
      if (ec_) return;
      upgrade(*tlsWs_, key, target);
    } else {
      ws_.emplace(std::move(sock));
      upgrade(*ws_, key, target);
    }
  }

  bool ok() const { return !ec_ && refusal.status == 0; }
  beast::error_code error() const { return ec_; }
  Refusal refusal;

  // The commit field is left out unless asked for, which the server reads as false.
  void sendAudio(std::string_view pcm, bool commit = false) {
    core::Json m{{"audio_base_64", core::base64Encode(pcm)},
                 {"message_type", "input_audio_chunk"},
                 {"sample_rate", 16000}};
    if (commit) m["commit"] = true;
    sendText(core::marshalJson(m));
  }
  void sendText(const std::string& text) {
    if (ws_) ws_->write(asio::buffer(text), ec_);
    if (tlsWs_) tlsWs_->write(asio::buffer(text), ec_);
  }
  // The next message's text; empty with error() set when the connection ended.
  std::string read() {
    beast::flat_buffer buf;
    if (ws_) ws_->read(buf, ec_);
    if (tlsWs_) tlsWs_->read(buf, ec_);
    if (ec_) return {};
    return beast::buffers_to_string(buf.data());
  }
  // Text that does not parse gives a default value, so it is the caller's expectation that fails.
  core::Json readJson() {
    auto text = read();
    return core::parseJson(text).value_or(core::Json());
  }
  // Reads until a message of this type arrives (or the connection ends).
  core::Json readUntil(const std::string& type) {
    // Messages of other types on the way are discarded and cannot be read later. It blocks as long
    // as the connection stays open without the wanted message.
    for (;;) {
      auto text = read();
      if (ec_) return {};
      auto j = core::parseJson(text);
      if (j && core::jsonText(*j, "message_type") == type) return *j;
    }
  }
  // Holds the server's code and text once a read has ended with the error closed.
  websocket::close_reason closeReason() const { return ws_ ? ws_->reason() : tlsWs_->reason(); }
  void close() {
    // Kept apart from ec_, which goes on showing the result of the last real test step.
    beast::error_code ignored;
    if (ws_) ws_->close(websocket::close_code::normal, ignored);
    if (tlsWs_) tlsWs_->close(websocket::close_code::normal, ignored);
  }

 private:
  // Shared by the plain and TLS streams. The handshake overload with res is used because it keeps
  // the server's HTTP answer, from which a refusal's status and body are taken.
  template <class WS>
  void upgrade(WS& ws, const std::string& key, const std::string& target) {
    ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
      // An empty key sends no header at all, which is what the "no key" case needs.
      if (!key.empty()) req.set("xi-api-key", key);
    }));
    ws.read_message_max(16u << 20);
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port_), target, ec_);
    // Beast reports an HTTP answer that does not accept the upgrade this way. Other failures leave
    // refusal.status at 0 and show in ec_ alone.
    if (ec_ == websocket::error::upgrade_declined) {
      refusal.status = static_cast<int>(res.result_int());
      refusal.body = res.body();
    }
  }

  // Declared before the streams so that it is destroyed after them; their sockets refer to it.
  asio::io_context io_;
  uint16_t port_;
  // The result of the latest operation, not of the first failure: each call overwrites it, so
  // check it straight after the call in question.
  beast::error_code ec_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> tlsWs_;
};

// A failed start is recorded as a test failure and gives null, so callers follow with ASSERT_TRUE
// before using the server.
std::unique_ptr<Server> startServer(Options opts) {
  auto s = Server::start(std::move(opts));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

Script script(const std::string& json) {
  auto s = parseScript(json);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Script{};
}

TEST(SttServerUpgrade, ChecksPathKeyAndQueryAndRefusesWithABody) {
  Options o;
  o.apiKey = "secret-key";
  o.script = Script{};
  o.refuseStatus = 503;
  o.refuseBody = "{\"detail\":\"busy\"}";
  o.failSessions = 1;  // the first upgrade is refused, later ones are not
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  {
    // The key is right here, so the 503 can come only from the injected refusal. This client must
    // be the first one, as failSessions = 1 covers just the first upgrade.
    Client c(srv->port(), "secret-key");
    EXPECT_EQ(c.refusal.status, 503);
    EXPECT_EQ(c.refusal.body, "{\"detail\":\"busy\"}");
  }
  // The first upgrade has used up the injected refusal, so each status below comes from a real
  // check: path, then key, then query.
  struct Case {
    std::string name, key, target;
    int status;
  } cases[] = {
      {"wrong path", "secret-key", "/v1/other" + kQuery, 404},
      {"no key", "", std::string(kRealtimePath) + kQuery, 401},
      {"wrong key", "other", std::string(kRealtimePath) + kQuery, 401},
      {"wrong model", "secret-key", std::string(kRealtimePath) + "?model_id=x", 422},
      {"no model", "secret-key", std::string(kRealtimePath) + "?audio_format=pcm_16000", 422},
      {"wrong format", "secret-key",
       std::string(kRealtimePath) + "?audio_format=mp3&model_id=scribe_v2_realtime", 422},
  };
  for (const auto& tc : cases) {
    Client c(srv->port(), tc.key, tc.target);
    EXPECT_EQ(c.refusal.status, tc.status) << tc.name;
    // The configured refusal body no longer applies; these bodies are built by the server for each
    // reason.
    EXPECT_FALSE(c.refusal.body.empty()) << tc.name;
  }
  // Comes after seven refused upgrades, which shows that refusals leave the server able to accept
  // a good client.
  Client good(srv->port(), "secret-key");
  ASSERT_TRUE(good.ok()) << good.error().message();
  auto started = good.readJson();
  EXPECT_EQ(core::jsonText(started, "message_type"), "session_started");
  EXPECT_EQ(started["config"]["sample_rate"], 16000);
  good.close();
}

TEST(SttServerScript, CommitsWordsWithTimestampsAndAnswersCommits) {
  Options o;
  o.script = script(R"({"steps":[
    {"after_bytes": 8000, "partial": "hel"},
    {"after_bytes": 16000, "words": [["hello", 0.25, 0.5, -0.1], ["world", 0.75, 1.0, -0.3]]},
    {"on_commit": true, "delay_ms": 50, "words": [["late", 1.5, 1.75, -0.5]]}
  ]})");
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  Client c(srv->port(), "k");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(core::jsonText(c.readJson(), "message_type"), "session_started");
  std::string chunk(8000, '\x01');
  // 8000 bytes meet the first step's mark exactly and leave the second, at 16000, waiting.
  c.sendAudio(chunk);
  auto partial = c.readJson();
  EXPECT_EQ(core::jsonText(partial, "message_type"), "partial_transcript");
  EXPECT_EQ(core::jsonText(partial, "text"), "hel");
  // The total is now 16000, so the words are committed; the partial has already run and is not
  // repeated.
  c.sendAudio(chunk);
  auto plain = c.readJson();
  EXPECT_EQ(core::jsonText(plain, "message_type"), "committed_transcript");
  EXPECT_EQ(core::jsonText(plain, "text"), "hello world");
  auto stamped = c.readJson();
  EXPECT_EQ(core::jsonText(stamped, "message_type"), "committed_transcript_with_timestamps");
  EXPECT_EQ(core::jsonText(stamped, "text"), "hello world");
  // Two words make three entries, because the server adds the gap from 0.5 to 0.75 as its own
  // token.
  ASSERT_EQ(stamped["words"].size(), 3u);  // hello, spacing, world
  EXPECT_EQ(stamped["words"][0]["text"], "hello");
  EXPECT_EQ(stamped["words"][0]["start"], 0.25);
  EXPECT_EQ(stamped["words"][0]["logprob"], -0.1);
  EXPECT_EQ(stamped["words"][1]["type"], "spacing");
  EXPECT_EQ(stamped["words"][2]["end"], 1.0);
  // The final commit: 320 zero bytes with commit set, answered after the delay.
  c.sendAudio(std::string(320, '\0'), true);
  // The plain committed_transcript for "late" arrives first and is passed over here.
  auto late = c.readUntil("committed_transcript_with_timestamps");
  EXPECT_EQ(core::jsonText(late, "text"), "late");
  // Waits for the closing handshake, which the server answers on its next read, after it has
  // recorded its last answer; the list checked below is then complete.
  c.close();

  // The inspection answer over plain HTTP on the same port.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->port()));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/_dev/sessions", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 200u);
  auto sessions = core::parseJson(res.body()).value_or(core::Json());
  // The inspection request is not an upgrade and makes no session, so the client's is the only
  // one.
  ASSERT_EQ(sessions.size(), 1u);
  // The greeting, one partial and two messages for each of the two commits make six.
  EXPECT_EQ(sessions[0]["sent"],
            (core::Json{"session_started", "partial_transcript", "committed_transcript",
                        "committed_transcript_with_timestamps", "committed_transcript",
                        "committed_transcript_with_timestamps"}));
  // 8000 + 8000 + 320, the last part being the zero bytes sent with the commit.
  EXPECT_EQ(sessions[0]["audio_bytes"], 16320);
  EXPECT_EQ(sessions[0]["commits"], 1);
  EXPECT_EQ(sessions[0]["target"], std::string(kRealtimePath) + kQuery);
}

// Each case gets its own server and script, because a close or drop ends the session. The case
// with a null check is the one built from errorMessageTypes().
TEST(SttServerScript, ErrorsHugeAnswersGarbageClosesAndDrops) {
  struct Case {
    std::string name, step;
    std::function<void(Client&)> check;
  } cases[] = {
      {"every error type", "", nullptr},
      {"huge", R"({"huge": 1100000})",
       [](Client& c) {
         auto text = c.read();
         // 1 << 20 is 1,048,576, so the 1,100,000 characters asked for must arrive as one message
         // above that size.
         EXPECT_GT(text.size(), 1u << 20);
         EXPECT_EQ(core::jsonText(core::parseJson(text).value(), "message_type"),
                   "partial_transcript");
       }},
      {"garbage", R"({"raw": "not json {"})", [](Client& c) { EXPECT_EQ(c.read(), "not json {"); }},
      {"close", R"({"close": 1011, "reason": "overloaded"})",
       [](Client& c) {
         // No message comes: the read takes in the close frame and fails with closed, after which
         // the close reason is available.
         c.read();
         EXPECT_EQ(c.error(), websocket::error::closed);
         EXPECT_EQ(c.closeReason().code, 1011);
         EXPECT_EQ(c.closeReason().reason, "overloaded");
       }},
      {"drop", R"({"drop": true})",
       [](Client& c) {
         c.read();
         EXPECT_TRUE(c.error());
         EXPECT_NE(c.error(), websocket::error::closed);  // no close frame
       }},
  };
  std::vector<std::string> steps;
  // All these steps share the mark of 100 bytes, so the single 200-byte message below sets off
  // every one, and the answers follow list order.
  for (const auto& type : errorMessageTypes())
    steps.push_back(
        fmt::format(R"({{"after_bytes": 100, "error": "{}", "error_text": "t {}"}})", type, type));
  for (const auto& tc : cases) {
    // Doubled braces are fmt's escape for single ones: the step {"drop": true} becomes
    // {"steps":[{"drop": true}]}.
    std::string json = tc.check ? fmt::format(R"({{"steps":[{}]}})", tc.step)
                                : fmt::format(R"({{"steps":[{}]}})", fmt::join(steps, ","));
    Options o;
    o.script = script(json);
    auto srv = startServer(o);
    ASSERT_TRUE(srv);
    Client c(srv->port(), "k");
    ASSERT_TRUE(c.ok()) << tc.name;
    c.readJson();  // session_started
    c.sendAudio(std::string(200, '\0'));
    if (tc.check) {
      tc.check(c);
    } else {
      for (const auto& type : errorMessageTypes()) {
        auto m = c.readJson();
        EXPECT_EQ(core::jsonText(m, "message_type"), type);
        EXPECT_EQ(core::jsonText(m, "error"), "t " + type);
      }
    }
  }
}

TEST(SttServerTls, ServesACertificateFromTheTestAuthority) {
  TempDir dir;
  // The client side is the same in each case, so only the server's certificate decides whether the
  // connection succeeds.
  struct Case {
    std::string name;
    CertOptions certs;
    bool trusted;
  } cases[] = {
      {"valid", {}, true},
      {"other host", {.hosts = {"other.example"}}, false},
      {"expired", {.expired = true}, false},
  };
  for (const auto& tc : cases) {
    auto files = makeCertificates(dir.path(), tc.certs);
    ASSERT_TRUE(files) << files.error().text();
    Options o;
    o.script = Script{};
    o.certFile = files->serverCert;
    o.keyFile = files->serverKey;
    auto srv = startServer(o);
    ASSERT_TRUE(srv);
    EXPECT_TRUE(srv->baseUrl().starts_with("wss://127.0.0.1:"));
    ssl::context ctx(ssl::context::tls_client);
    // A new context trusts no authority, so this file is the client's only source of trust.
    ctx.load_verify_file(files->caCert);
    Client c(srv->port(), "k", std::string(kRealtimePath) + kQuery, &ctx);
    // A rejected certificate fails the client's TLS handshake; ec_ is set, ok() is false and no
    // upgrade is tried.
    EXPECT_EQ(c.ok(), tc.trusted) << tc.name << ": " << c.error().message();
    if (c.ok()) {
      EXPECT_EQ(core::jsonText(c.readJson(), "message_type"), "session_started");
    }
  }
  // The authority is kept across runs, so a client's trust stays valid.
  auto first = core::readFile(dir.path() + "/ca.pem");
  ASSERT_TRUE(makeCertificates(dir.path()));
  EXPECT_EQ(*first, *core::readFile(dir.path() + "/ca.pem"));
}

// Speech made once per run with espeak-ng and sox.
std::string speechFixture(const std::string& dir) {
  std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  // sox writes 16 kHz mono with 16-bit samples, 32000 bytes a second, and adds 0.5 s of silence
  // before the speech and 1 s after it.
  std::string cmd = fmt::format(
      "HOME={0} espeak-ng -w {1} 'the quick brown fox jumps over the lazy dog' && "
      "sox {1} -r 16000 -c 1 -b 16 -e signed-integer -t raw {2} pad 0.5 1",
      dir, wav, raw);
  // Either program failing gives a non-zero status because of the &&; the empty result is what the
  // caller asserts on.
  if (std::system(cmd.c_str()) != 0) return {};
  return core::readFile(raw).value_or("");
}

// Feeds the audio in pieces (the last may be shorter) and keeps committed transcripts only. The
// final commit collects speech that no pause has ended and is left out when it has no words. piece
// must not be 0, or the loop would not advance.
std::vector<Transcript> recogniseAll(std::string_view pcm, size_t piece) {
  auto rec = Recognizer::create({});
  EXPECT_TRUE(rec);
  std::vector<Transcript> out;
  for (size_t off = 0; off < pcm.size(); off += piece)
    for (auto& t : (*rec)->feed(pcm.substr(off, piece)))
      if (t.committed) out.push_back(std::move(t));
  auto last = (*rec)->commit();
  if (!last.words.empty()) out.push_back(std::move(last));
  return out;
}

// The reference is the recogniser's own output for the audio fed in one piece, not the spoken
// sentence. The test therefore shows that splitting, shifting and the wire change nothing, not
// that the words are right.
TEST(SttServerRecognizer, SameWordsWhateverTheSplitAndOverTheWire) {
  TempDir dir;
  std::string pcm = speechFixture(dir.path());
  ASSERT_FALSE(pcm.empty()) << "espeak-ng or sox failed";
  // Two sentences with a pause: voice activity commits each on its own.
  std::string audio = pcm + std::string(32000, '\0') + pcm;

  auto whole = recogniseAll(audio, audio.size());
  // The gap between the sentences is 2.5 s: 1 s of padding, 32000 zero bytes (another second) and
  // 0.5 s of padding.
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_FALSE(whole[0].words.empty());
  // 16000 samples a second at 2 bytes each.
  const double total = double(audio.size()) / 32000;
  for (const auto& t : whole) {
    for (const auto& w : t.words) {
      EXPECT_LE(0, w.start) << w.text;
      EXPECT_LT(w.start, w.end) << w.text;
      EXPECT_LE(w.end, total) << w.text;
      // The logarithm of a probability, which is at most 1, cannot be above 0.
      EXPECT_LE(w.logprob, 0) << w.text;
    }
  }
  // The second sentence starts after the first one and the pause.
  EXPECT_GT(whole[1].words.front().start, double(pcm.size() + 32000) / 32000 - 0.3);

  // An odd size cuts samples in half: 333 bytes are 166 samples and one byte over, which has to be
  // joined with the next piece.
  auto split = recogniseAll(audio, 333);
  ASSERT_EQ(split.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(split[i].text, whole[i].text);
    ASSERT_EQ(split[i].words.size(), whole[i].words.size());
    for (size_t k = 0; k < whole[i].words.size(); ++k)
      EXPECT_EQ(split[i].words[k].start, whole[i].words[k].start);
  }

  // Where the speech sits in the stream does not matter: leading silence of any length gives
  // the same words at times shifted by that silence.
  for (size_t silence : {size_t(2), size_t(2468), size_t(32000 + 314)}) {
    // The silences are even byte counts, so samples stay aligned. 2 bytes are a single sample, and
    // 2468 bytes shift the times by 0.077125 s.
    auto shifted = recogniseAll(std::string(silence, '\0') + audio, 8000);
    ASSERT_EQ(shifted.size(), whole.size()) << silence;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(shifted[i].text, whole[i].text) << silence;
      ASSERT_EQ(shifted[i].words.size(), whole[i].words.size());
      // The tolerance covers floating-point rounding only: one sample lasts 0.0000625 s, so a
      // shift wrong by a single sample would fail.
      for (size_t k = 0; k < whole[i].words.size(); ++k)
        EXPECT_NEAR(shifted[i].words[k].start - whole[i].words[k].start, double(silence) / 32000,
                    1e-9);
    }
  }

  // No script is set, so the server's recogniser does the work, with default options as in
  // recogniseAll.
  Options o;
  o.audioDir = dir.path();
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  Client c(srv->port(), "k");
  ASSERT_TRUE(c.ok());
  for (size_t off = 0; off < audio.size(); off += 8000)
    c.sendAudio(std::string_view(audio).substr(off, 8000));
  c.sendAudio(std::string(320, '\0'), true);
  std::vector<std::string> texts;
  // Stops at the number of reference transcripts; an answer to the final commit that comes after
  // those is not read.
  while (texts.size() < whole.size()) {
    auto m = c.readUntil("committed_transcript_with_timestamps");
    // On a lost connection readUntil returns an empty value, which would otherwise be counted as a
    // transcript.
    ASSERT_FALSE(c.error()) << c.error().message();
    texts.push_back(core::jsonText(m, "text"));
    if (texts.size() == 1) {
      // Compared exactly, so the numbers must pass through JSON unrounded.
      ASSERT_EQ(m["words"][0]["start"], whole[0].words[0].start);
      ASSERT_EQ(m["words"][0]["logprob"], whole[0].words[0].logprob);
    }
  }
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(texts[i], whole[i].text);
  c.close();
  // What arrived is kept byte for byte.
  std::string sent = audio + std::string(320, '\0');
  // The zero bytes sent with the commit belong to the stored audio. The server has handled every
  // message before it answers the close above, so the file is complete here.
  EXPECT_EQ(core::readFile(dir.path() + "/session-1.raw").value_or(""), sent);

  // With manual commits, voice activity commits nothing: the client's commit gets all of it.
  {
    Client m(srv->port(), "k",
             std::string(kRealtimePath) +
                 "?audio_format=pcm_16000&commit_strategy=manual&include_timestamps=true&"
                 "model_id=scribe_v2_realtime");
    ASSERT_TRUE(m.ok());
    for (size_t off = 0; off < audio.size(); off += 8000)
      m.sendAudio(std::string_view(audio).substr(off, 8000));
    m.sendAudio(std::string(320, '\0'), true);
    auto all = m.readUntil("committed_transcript_with_timestamps");
    // With n words in a sentence, one sentence gives n words and n - 1 spacings, 2n - 1 entries,
    // which is not enough. Both give about 4n - 1: for n = 9 that is 35, above the 18 required.
    EXPECT_GT(all["words"].size(), whole[0].words.size() * 2);  // both sentences, spacing between
    m.close();
  }

  // The tool's reference transcripts of the file are the same.
  ASSERT_TRUE(core::writeFileAtomic(dir.path() + "/audio.raw", audio, 0644));
  auto ref = testsupport::run({QORV_STTSERVER, "--recognize", dir.path() + "/audio.raw"});
  ASSERT_TRUE(ref);
  ASSERT_EQ(ref->status, 0) << ref->err;
  std::vector<std::string> refTexts;
  std::istringstream lines(ref->out);
  // A line that does not parse adds an empty text, so it shows up as a mismatch below.
  for (std::string line; std::getline(lines, line);)
    refTexts.push_back(core::jsonText(core::parseJson(line).value_or(core::Json()), "text"));
  EXPECT_EQ(refTexts, texts);
}

// Runs the built program as a child process, which adds the command line, the ready line and the
// event output to what the tests above cover in-process.
TEST(SttServerTool, ReadyLineTlsAndEventsOnStdout) {
  TempDir dir;
  ASSERT_TRUE(core::writeFileAtomic(
      dir.path() + "/script.json",
      R"({"steps":[{"after_bytes": 4000, "words": [["hi", 0, 0.2, -1]]}]})", 0644));
  auto child = testsupport::Child::spawn({QORV_STTSERVER, "--tls", dir.path() + "/tls", "--script",
                                          dir.path() + "/script.json", "--api-key", "k"});
  ASSERT_TRUE(child) << child.error().text();
  // No port is passed to the program, so this line is how the test learns it and must be read
  // before connecting.
  auto ready = child->readLine();
  ASSERT_TRUE(ready) << ready.error().text();
  const std::string prefix = "ready wss://127.0.0.1:";
  ASSERT_TRUE(ready->starts_with(prefix)) << *ready;
  // stoi stops at the first character that is not a digit, so only the port is taken from the rest
  // of the line.
  auto port = static_cast<uint16_t>(std::stoi(ready->substr(prefix.size())));

  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(dir.path() + "/tls/ca.pem");
  std::string audio(8000, '\x05');
  {
    Client c(port, "k", std::string(kRealtimePath) + kQuery, &ctx);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // 8000 bytes in one message pass the script's mark of 4000, so the word is committed straight
    // away.
    c.sendAudio(audio);
    EXPECT_EQ(core::jsonText(c.readUntil("committed_transcript"), "text"), "hi");
    // The orderly close is what makes the reason below "client closed" and not a read error.
    c.close();
  }
  std::vector<std::string> events;
  // Leaves at session_closed; a failed ASSERT, on a missing line or one that is not JSON, returns
  // from the whole test.
  for (;;) {
    auto line = child->readLine();
    ASSERT_TRUE(line) << line.error().text();
    auto j = core::parseJson(*line);
    ASSERT_TRUE(j) << *line;
    events.push_back(core::jsonText(*j, "event"));
    if (events.back() == "session_closed") {
      EXPECT_EQ((*j)["audio_bytes"], 8000);
      // Computed here from the bytes before encoding, so a match shows that base64 and the wire
      // changed nothing.
      EXPECT_EQ(core::jsonText(*j, "audio_sha256"), core::sha256Hex(audio));
      EXPECT_EQ(core::jsonText(*j, "reason"), "client closed");
      break;
    }
  }
  EXPECT_EQ(events.front(), "session_open");
  EXPECT_NE(std::find(events.begin(), events.end(), "received"), events.end());
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace sttserver
