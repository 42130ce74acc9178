// The realtime speech-to-text session: the reconnect loop, one connection with its writer,
// reader and grace-period watchdog, and the messages of the service.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "core/strings.h"
#include "scribe/engine.h"
#include "serverapi/serverapi.h"
#include "wsclient/client.h"

namespace scribe {

namespace {

constexpr size_t kDialBodyMax = 512;

int64_t unixNanos(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Truncated to an integer and kept well inside the range of a time, whatever the service sent.
int64_t truncClamped(double v) {
  constexpr double kLimit = 4.0e18;
  if (!(v > -kLimit)) return static_cast<int64_t>(-kLimit);
  if (!(v < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(v);
}

std::string audioMessage(const std::vector<uint8_t>& pcm, bool commit) {
  std::string b64 =
      core::base64Encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()));
  std::string m;
  m.reserve(b64.size() + 100);
  m += R"({"audio_base_64":")";
  m += b64;
  m += R"(","message_type":"input_audio_chunk","sample_rate":16000)";
  if (commit) m += R"(,"commit":true)";
  m += '}';
  return m;
}

// Reads one whole message and decodes it.
core::Status readJSON(const core::Context& ctx, wsclient::Conn& conn, ElevenLabsMessage& target) {
  auto text = conn.read(ctx);
  if (!text) return core::fail(text.error());
  auto m = ElevenLabsMessage::decode(*text);
  if (!m) return core::fail(core::wrapf(m.error(), "decode message"));
  target = std::move(*m);
  return {};
}

}  // namespace

namespace {

// 127.0.0.0/8 in dotted decimal.
bool loopbackIPv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return false;
    if (parts++ == 0) first = v;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

bool loopbackHost(const std::string& host) {
  std::string lower = host;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower == "localhost" || lower == "::1" || loopbackIPv4(lower);
}

}  // namespace

core::Result<ServiceEndpoint> serviceEndpoint(std::string_view url) {
  auto bad = [&] {
    return core::failf(
        "bad service address {} (want wss://HOST:PORT, or ws://HOST:PORT on a loopback address)",
        core::quote(url));
  };
  auto u = core::http::parseUrl(url);
  if (!u || (u->scheme != "wss" && u->scheme != "ws") || u->host.empty()) return bad();
  ServiceEndpoint e;
  e.tls = u->scheme == "wss";
  e.host = u->host;
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
    e.host = e.host.substr(1, e.host.size() - 2);
  // The API key travels in the upgrade request: in the clear only to this computer.
  if (!e.tls && !loopbackHost(e.host)) return bad();
  e.port = u->port.empty() ? (e.tls ? "443" : "80") : u->port;
  return e;
}

std::chrono::milliseconds Backoff::wait(std::chrono::nanoseconds lasted) {
  std::chrono::milliseconds w = lasted > kSttLongSession ? first_ : next_;
  next_ = std::min(w * 2, max_);
  return w;
}

int64_t anchorEpoch(int64_t epoch, int64_t sent, int64_t atNs) {
  int64_t offset = sent * 1'000'000'000 / kSttBytesPerSecond;
  if (epoch == 0) return atNs;
  int64_t expected = epoch + offset;
  int64_t diff = atNs - expected;
  if (diff > 1'000'000'000 || diff < -1'000'000'000) return atNs - offset;
  return epoch;
}

core::Result<ElevenLabsMessage> ElevenLabsMessage::decode(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  ElevenLabsMessage m;
  if (j->is_null()) return m;
  if (!j->is_object()) return core::fail("not an object");
  if (auto s = core::readJsonText(*j, "message_type", m.MessageType); !s)
    return core::fail(s.error());
  if (auto s = core::readJsonText(*j, "text", m.Text); !s) return core::fail(s.error());
  if (auto s = core::readJsonText(*j, "error", m.Error); !s) return core::fail(s.error());
  auto words = j->find("words");
  if (words != j->end() && !words->is_null()) {
    if (!words->is_array()) return core::fail("words: not a list");
    for (const auto& w : *words) {
      if (w.is_null()) {
        m.Words.emplace_back();
        continue;
      }
      if (!w.is_object()) return core::fail("words: not an object");
      ElevenLabsWord x;
      if (auto s = core::readJsonText(w, "text", x.Text); !s) return core::fail(s.error());
      if (auto s = core::readJsonFloat(w, "start", x.Start); !s) return core::fail(s.error());
      if (auto s = core::readJsonFloat(w, "end", x.End); !s) return core::fail(s.error());
      if (auto s = core::readJsonText(w, "type", x.Type); !s) return core::fail(s.error());
      if (auto s = core::readJsonFloat(w, "logprob", x.LogProb); !s) return core::fail(s.error());
      m.Words.push_back(std::move(x));
    }
  }
  return m;
}

std::optional<Utterance> utteranceFrom(const ElevenLabsMessage& m, int64_t epoch) {
  std::string body = core::trimSpace(m.Text);
  if (body.empty() || epoch == 0) return std::nullopt;
  int64_t count = 0;
  double first = std::numeric_limits<double>::infinity();
  double last = 0;
  double sum = 0;
  for (const auto& w : m.Words) {
    if (w.Type != "word") continue;
    ++count;
    first = std::min(first, w.Start);
    last = std::max(last, w.End);
    sum += w.LogProb;
  }
  if (count == 0) return std::nullopt;
  Utterance u;
  u.StartedAt = core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
      std::chrono::nanoseconds(epoch + truncClamped(first * 1e9))));
  u.DurationMS = truncClamped((last - first) * 1000.0);
  u.Confidence = std::exp(sum / static_cast<double>(count));
  if (!std::isfinite(u.Confidence)) u.Confidence = 0;
  u.Body = std::move(body);
  return u;
}

std::string sttQuery(const std::string& language) {
  std::string q = "audio_format=pcm_16000&commit_strategy=vad&include_timestamps=true";
  if (!language.empty()) q += "&language_code=" + core::http::queryEscape(language);
  q += "&model_id=scribe_v2_realtime";
  return q;
}

core::Status Engine::transcribe(const core::Context& ctx, Queue<Chunk>& chunks,
                                Queue<Utterance>& out) {
  int64_t seq = 0;
  Backoff backoff(opts_.ReconnectDelay > 0ms ? opts_.ReconnectDelay : kSttReconnectDelay,
                  opts_.ReconnectMax > 0ms ? opts_.ReconnectMax : kSttReconnectMax);
  for (;;) {
    auto started = core::Clock::now();
    auto st = sttSession(ctx, chunks, out, seq);
    if (auto e = ctx.err()) return core::fail(*e);
    reportError("stt", st ? core::Error("elevenlabs: session ended") : st.error());
    report(true, "connecting");
    if (!ctx.sleep(backoff.wait(core::Clock::now() - started))) return core::fail(*ctx.err());
  }
}

core::Status Engine::sttSession(const core::Context& ctx, Queue<Chunk>& chunks,
                                Queue<Utterance>& out, int64_t& seq) {
  auto ep = serviceEndpoint(opts_.STTURL.empty() ? kSttDefaultURL : opts_.STTURL);
  if (!ep) return core::fail(ep.error().wrap("elevenlabs"));
  wsclient::DialOptions d;
  d.tls = ep->tls;
  d.host = ep->host;
  d.port = ep->port;
  d.target = std::string(kSttPath) + "?" + sttQuery(opts_.Language);
  d.headers = {{"xi-api-key", opts_.APIKey}};
  d.timeout = kSttDialTimeout;
  d.readLimit = kSttReadLimit;
  d.peer = "the service";
  auto dialled = wsclient::dial(ctx, d);
  if (!dialled) {
    const auto& f = dialled.error();
    std::string body = core::trimSpace(std::string_view(f.body).substr(0, kDialBodyMax));
    if (!body.empty())
      return core::fail(core::Error("elevenlabs: " + f.err.text() + ": " + body, f.err));
    return core::fail(f.err.wrap("elevenlabs"));
  }
  std::unique_ptr<wsclient::Conn> conn = std::move(*dialled);
  report(std::nullopt, "connected");

  auto [sessCtx, cancelSess] = ctx.withCancel();
  auto [readCtx, cancelRead] = core::Context::background().withCancel();
  // Writes do not end with the session: a chunk cut off in mid-message would take the
  // connection, the final commit and the last transcript with it. A stopping session gives the
  // write in flight and the commit kSttFinalWriteTimeout together.
  auto [writeCtx, cancelWrite] = core::Context::background().withCancel();
  core::Signal writerDone;
  const auto finalWriteTimeout =
      opts_.FinalWriteTimeout > 0ms ? opts_.FinalWriteTimeout : kSttFinalWriteTimeout;
  std::atomic<int64_t> epoch{0};

  // The grace period: once the session is over and the writer has finished, the answer to the
  // final commit may still come for a little while.
  std::thread watchdog([&, sessCtx = sessCtx, readCtx = readCtx, cancelRead = cancelRead,
                        cancelWrite = cancelWrite] {
    while (!sessCtx.waitDone(std::chrono::hours(1))) {
    }
    if (!writerDone.waitFor(finalWriteTimeout)) cancelWrite();
    readCtx.waitDone(kSttFinalWait);
    cancelRead();
  });

  Queue<core::Status> writerResult(1);
  std::thread writer([&, sessCtx = sessCtx, writeCtx = writeCtx, cancelRead = cancelRead] {
    auto finish = [&](core::Status st) {
      writerResult.tryPut(std::move(st));
      writerDone.set();
    };
    int64_t sent = 0;
    for (;;) {
      Chunk c;
      if (chunks.take(sessCtx, c) != Queue<Chunk>::Got::Item) {
        if (epoch.load() != 0) {
          (void)conn->write(writeCtx, audioMessage(std::vector<uint8_t>(320, 0), true));
        } else {
          // No audio, so the service owes nothing: no grace period to wait out.
          cancelRead();
        }
        finish(sessCtx.err() ? core::Status(core::fail(*sessCtx.err()))
                             : core::Status(core::fail("chunk queue closed")));
        return;
      }
      int64_t at = core::isZero(c.at)
                       ? unixNanos(std::chrono::system_clock::now()) -
                             static_cast<int64_t>(c.pcm.size()) * 1'000'000'000 / kSttBytesPerSecond
                       : unixNanos(c.at);
      epoch.store(anchorEpoch(epoch.load(), sent, at));
      if (auto st = conn->write(writeCtx, audioMessage(c.pcm, false)); !st) {
        finish(st);
        return;
      }
      sent += static_cast<int64_t>(c.pcm.size());
    }
  });

  core::Error result("elevenlabs: session ended");
  for (;;) {
    ElevenLabsMessage m;
    if (auto st = readJSON(readCtx, *conn, m); !st) {
      result = st.error();
      break;
    }
    const std::string& type = m.MessageType;
    if (type.empty() || type == "session_started" || type == "partial_transcript" ||
        type == "committed_transcript_entities")
      continue;
    if (type != "committed_transcript" && type != "committed_transcript_with_timestamps") {
      result = core::Error("elevenlabs: " + type + ": " + m.Error);
      break;
    }
    if (auto u = utteranceFrom(m, epoch.load())) {
      u->Seq = ++seq;
      if (opts_.Hooks.Utterance) opts_.Hooks.Utterance(*u);
      if (!out.put(readCtx, std::move(*u))) {
        result = sessCtx.err().value_or(core::Error("utterance queue closed"));
        break;
      }
    }
    // With timestamps asked for, the service follows each plain committed transcript with its
    // timestamped twin, which alone carries the words: ending the session after the plain one
    // would lose the answer to the final commit.
    if (type == "committed_transcript") continue;
    if (auto e = sessCtx.err()) {
      result = *e;
      break;
    }
  }

  // A session that failed owes the service nothing: a write still in flight is abandoned.
  if (!ctx.done()) cancelWrite();
  cancelSess();
  writer.join();
  cancelRead();
  watchdog.join();
  auto [closeCtx, cancelClose] = core::Context::background().withTimeout(1s);
  (void)conn->close(closeCtx, 1000);
  return core::fail(result);
}

}  // namespace scribe
