/*
 * Answers WebSocket transcription sessions, and a plain GET that lists them, on top of the
 * loopback server. Server::start checks the options, binds and registers Impl::serve, which does
 * the TLS handshake if there is one; handle then reads one request and refuses, answers or
 * upgrades it, and session holds the conversation until one side ends it. Connections may overlap,
 * so mu guards the upgrade count and the list of session records. Records stay in the list after
 * their session has closed, so that the inspection answer can still show them.
 */
#include "sttserver/server.h"

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "standin/loopback_server.h"

namespace sttserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 16 MiB for one client message, which leaves room for about 12 MiB of audio once base64 is
// undone. A larger message makes the read fail, and that ends the session.
constexpr size_t kMaxIncomingMessage = 16u << 20;

// What one session did, for the inspection answer.
struct SessionInfo {
  int id = 0;
  std::string target;
  std::string apiKey;  // "ok", "missing" or "wrong"
  int64_t audioBytes = 0;
  int64_t messages = 0;
  int64_t commits = 0;
  std::vector<std::string> sent;  // message types, in order
  std::string audioSha256;
  // Set together with reason and audioSha256 when the session ends; until then those two are
  // empty.
  bool closed = false;
  std::string reason;
};

// Decodes one name or value of a query: "a%20b" and "a+b" both give "a b". A percent sign without
// two hex digits after it stays as it is, so "100%" is unchanged; the digits are checked first
// because std::stoi would throw on other text.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
               std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so that an encoded & or = stays inside its value. Order and repeats are
// kept, and a name without = gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (!part.empty())
      out.emplace_back(percentDecode(part.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string errorBody(std::string_view status, std::string_view message) {
  return core::marshalJson(core::Json{{"detail", {{"status", status}, {"message", message}}}});
}

// Reads records that running sessions change, so the caller must hold the server's mu.
core::Json sessionsJson(const std::vector<std::shared_ptr<SessionInfo>>& sessions) {
  core::Json out = core::Json::array();
  for (const auto& s : sessions)
    out.push_back({{"session", s->id},
                   {"target", s->target},
                   {"api_key", s->apiKey},
                   {"audio_bytes", s->audioBytes},
                   {"messages", s->messages},
                   {"commits", s->commits},
                   {"sent", s->sent},
                   {"closed", s->closed},
                   {"reason", s->reason},
                   {"audio_sha256", s->audioSha256}});
  return out;
}

}  // namespace

struct Server::Impl {
  // Filled in by Server::start before serving begins and not changed afterwards, which is why
  // sessions read it without the lock.
  Options opts;
  // Set means wss, empty means ws.
  std::optional<ssl::context> tls;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<SessionInfo>> sessions;
  int upgrades = 0;                         // upgrade requests so far, refused ones included
  standin::LoopbackServer* loop = nullptr;  // the server this serves for

  void serve(tcp::socket& sock);
  template <class Layer>
  void handle(Layer& layer, beast::flat_buffer& buf, tcp::socket& sock);
  template <class WS>
  void session(WS& ws, std::shared_ptr<SessionInfo> info, bool timestamps, bool manual,
               tcp::socket& sock);
  void event(core::Json j) {
    if (opts.onEvent) opts.onEvent(core::marshalJson(j));
  }
  // The callers take false as a sign to give up and drop the connection.
  bool pause(std::chrono::milliseconds d) { return loop->pause(d); }
  // Negative means no limit; with 2, numbers 1 and 2 are affected and 3 is not. The refusal check
  // passes the upgrade number and the session passes its own id, and the two differ after a
  // refusal: with a limit of 1, upgrade 1 is refused, and upgrade 2 becomes session 1, to which
  // the session switches still apply.
  bool switchesApply(int upgrade) const {
    return opts.failSessions < 0 || upgrade <= opts.failSessions;
  }
};

// Runs one connection from start to end. Exceptions stop here and become an event, so a failing
// connection does not carry its error into the loopback server.
void Server::Impl::serve(tcp::socket& sock) {
  beast::flat_buffer buf;
  try {
    if (tls) {
      // The TLS stream only refers to the socket, so the session can still shut the socket down
      // underneath it.
      ssl::stream<tcp::socket&> stream(sock, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) {
        event({{"event", "tls_failed"}, {"error", ec.message()}});
      } else {
        handle(stream, buf, sock);
      }
    } else {
      handle(sock, buf, sock);
    }
  } catch (const std::exception& e) {
    event({{"event", "connection_failed"}, {"error", e.what()}});
  }
}

// Reads a single request and decides what becomes of the connection. The template lets the same
// code run on a plain socket and on a TLS stream.
template <class Layer>
void Server::Impl::handle(Layer& layer, beast::flat_buffer& buf, tcp::socket& sock) {
  beast::error_code ec;
  bhttp::request<bhttp::string_body> req;
  bhttp::read(layer, buf, req, ec);
  if (ec) return;
  auto answer = [&](int status, std::string body, std::string type = "application/json") {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), req.version()};
    res.set(bhttp::field::server, "qorv-sttserver");
    res.set(bhttp::field::content_type, type);
    // One answer for each connection: handle returns after it and does not read a second request.
    res.keep_alive(false);
    res.body() = std::move(body);
    // Must follow the body, since it sets the content length from it.
    res.prepare_payload();
    // A failed write is ignored because the client may have gone already.
    beast::error_code wec;
    bhttp::write(layer, res, wec);
  };
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

  // Plain HTTP is dealt with before the key check and the upgrade count, so looking at the
  // sessions needs no key and does not use up one of the failing upgrades.
  if (!websocket::is_upgrade(req)) {
    if (req.method() == bhttp::verb::get && path == "/_dev/sessions") {
      std::string body;
      {
        // The lock covers building the text but not sending it, so a slow reader does not hold up
        // running sessions.
        std::lock_guard lk(mu);
        body = core::marshalJson(sessionsJson(sessions));
      }
      answer(200, std::move(body));
      return;
    }
    answer(426, errorBody("upgrade_required", "this endpoint speaks WebSocket"));
    return;
  }

  int upgrade;
  {
    std::lock_guard lk(mu);
    // Counted before any check, so refused upgrades have a number too.
    upgrade = ++upgrades;
  }
  auto refuse = [&](int status, std::string body, const std::string& why) {
    event({{"event", "refused"}, {"status", status}, {"reason", why}, {"target", target}});
    answer(status, std::move(body));
  };
  // The order of the checks decides which error a client sees: path, injected refusal, key, then
  // query. The injected refusal comes before the key, so it also reaches clients that send none.
  if (path != kRealtimePath) return refuse(404, errorBody("not_found", "no such endpoint"), "path");
  if (opts.refuseStatus != 0 && switchesApply(upgrade))
    return refuse(
        opts.refuseStatus,
        opts.refuseBody.empty() ? errorBody("refused", "injected refusal") : opts.refuseBody,
        "injected");
  std::string key(req["xi-api-key"]);
  // A key is required even when no particular one is configured; in that case any non-empty key
  // passes.
  if (key.empty()) return refuse(401, errorBody("missing_api_key", "xi-api-key is missing"), "key");
  if (!opts.apiKey.empty() && key != opts.apiKey)
    return refuse(401, errorBody("invalid_api_key", "invalid API key"), "key");

  bool timestamps = false;
  bool manual = false;
  // Parameters that are not named here are let through, and the first bad value ends the request.
  // When a parameter is repeated with valid values, the last one counts.
  for (const auto& [k, v] : parseQuery(query)) {
    if (k == "commit_strategy") manual = v == "manual";
    std::string bad;
    if (k == "model_id" && v != "scribe_v2_realtime") bad = k;
    if (k == "audio_format" && v != "pcm_16000") bad = k;
    if (k == "commit_strategy" && v != "vad" && v != "manual") bad = k;
    if (k == "include_timestamps") {
      if (v != "true" && v != "false") bad = k;
      timestamps = v == "true";
    }
    if (!bad.empty())
      return refuse(422, errorBody("invalid_parameter", fmt::format("invalid {}: {}", k, v)),
                    "query");
  }
  // The loop above checks only values that are present, so a left-out model_id has to be caught
  // separately. The other parameters may be left out.
  if (query.find("model_id=") == std::string::npos)
    return refuse(422, errorBody("invalid_parameter", "model_id is required"), "query");

  // The stream refers to the layer, so that the server can still shut the socket down.
  websocket::stream<Layer&> ws(layer);
  ws.read_message_max(kMaxIncomingMessage);
  // Set before accept because it changes the handshake response.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(bhttp::field::server, "qorv-sttserver"); }));
  // The request has already been read from the layer, so it is passed in instead of being read
  // again.
  ws.accept(req, ec);
  if (ec) return;
  // Created after a successful accept, so refused or broken upgrades do not show up among the
  // sessions. The fields are filled in before the record enters the list, where other connections
  // can see it.
  auto info = std::make_shared<SessionInfo>();
  info->target = target;
  info->apiKey = "ok";
  {
    std::lock_guard lk(mu);
    // Taken under the same lock as the push, so ids are unique and match the place in the list,
    // starting at 1.
    info->id = static_cast<int>(sessions.size()) + 1;
    sessions.push_back(info);
  }
  session(ws, info, timestamps, manual, sock);
}

namespace {

// Keeps a running SHA-256 of a session's audio and, when file is open, a copy on disk. The digest
// is updated either way, so it is there without an audio folder.
struct AudioLog {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::ofstream file;
  AudioLog() { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
  ~AudioLog() { EVP_MD_CTX_free(md); }
  void add(std::string_view b) {
    EVP_DigestUpdate(md, b.data(), b.size());
    if (file.is_open()) {
      file.write(b.data(), static_cast<std::streamsize>(b.size()));
      // Flushed on each addition so that the file can be read while the session is still running.
      file.flush();
    }
  }
  // Finishes a copy, because finishing a digest ends its context; add can still be called
  // afterwards.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, md);
    EVP_DigestFinal_ex(copy, out, &n);
    EVP_MD_CTX_free(copy);
    return core::hexEncode(std::string_view(reinterpret_cast<char*>(out), n));
  }
};

core::Json wordsJson(const std::vector<Word>& words, const std::vector<std::string>& types) {
  core::Json out = core::Json::array();
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    std::string type = i < types.size() ? types[i] : "word";
    // The service puts a spacing token between consecutive words.
    if (i > 0 && type == "word" && (i - 1 >= types.size() || types[i - 1] == "word"))
      out.push_back({{"text", " "},
                     {"start", words[i - 1].end},
                     {"end", w.start},
                     {"type", "spacing"},
                     {"logprob", 0.0}});
    out.push_back({{"text", w.text},
                   {"start", w.start},
                   {"end", w.end},
                   {"type", type},
                   {"logprob", w.logprob}});
  }
  return out;
}

}  // namespace

// Reads and writes take turns in this one function, so the stream needs no lock, but a delayed
// step also holds up reading. The record is written under mu because the inspection answer reads
// it; this function is the one that changes it, so it can read its own counters without the lock.
template <class WS>
void Server::Impl::session(WS& ws, std::shared_ptr<SessionInfo> info, bool timestamps, bool manual,
                           tcp::socket& sock) {
  const int id = info->id;
  event({{"event", "session_open"},
         {"session", id},
         {"target", info->target},
         {"api_key", info->apiKey}});
  AudioLog audio;
  if (!opts.audioDir.empty()) {
    // Ids start at 1 again in each run, so an earlier run's file of the same name is overwritten.
    // If the file cannot be opened, the session reports it and goes on.
    audio.file.open(fmt::format("{}/session-{}.raw", opts.audioDir, id),
                    std::ios::binary | std::ios::trunc);
    if (!audio.file.is_open())
      event({{"event", "audio_file_failed"}, {"session", id}, {"dir", opts.audioDir}});
  }

  std::unique_ptr<Recognizer> rec;
  if (!opts.script) {
    // A copy, so that one client's choice of manual commits does not reach other sessions.
    RecognizerOptions ro = opts.recognizer;
    ro.commitOnSilence = !manual;  // with manual commits only the client's commit ends one
    auto r = Recognizer::create(ro);
    if (!r) {
      // The session stays open with rec empty, and then only the steps below produce answers.
      event({{"event", "recognizer_failed"}, {"session", id}, {"error", r.error().text()}});
    } else {
      rec = std::move(*r);
    }
  }
  std::vector<Step> steps;
  if (opts.script) steps = opts.script->forSession(id);
  // The injected steps follow the scripted ones, so a scripted step wins when both are due at
  // once.
  if (switchesApply(id)) steps.insert(steps.end(), opts.extraSteps.begin(), opts.extraSteps.end());
  // Runs parallel to steps and marks those already started, so that each runs at most once.
  std::vector<bool> done(steps.size(), false);

  std::string reason = "client closed";
  bool ended = false;  // the server ended the session (close or drop)
  beast::error_code ec;

  auto send = [&](const std::string& text, const std::string& type) {
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    // A close or drop by the server has set its own reason, which a later write error must not
    // replace.
    if (ec && !ended) reason = "write: " + ec.message();
    {
      std::lock_guard lk(mu);
      info->sent.push_back(type);
    }
    core::Json e{
        {"event", "sent"}, {"session", id}, {"message_type", type}, {"bytes", text.size()}};
    // Long messages appear in the event by size only, which keeps the 1.1 MB transcript out of the
    // output. Text that is not JSON is shown as a string.
    if (text.size() <= 4096) e["message"] = core::parseJson(text).value_or(core::Json(text));
    event(std::move(e));
    return !ec;
  };
  auto sendJson = [&](const core::Json& j) {
    return send(core::marshalJson(j), core::jsonText(j, "message_type"));
  };
  auto sendCommitted = [&](const std::string& text, const std::vector<Word>& words,
                           const std::vector<std::string>& types) {
    // The plain message goes first; clients that asked for timestamps get the same text again with
    // the word list.
    if (!sendJson({{"message_type", "committed_transcript"}, {"text", text}})) return false;
    if (!timestamps) return true;
    return sendJson({{"message_type", "committed_transcript_with_timestamps"},
                     {"text", text},
                     {"language_code", "en"},
                     {"words", wordsJson(words, types)}});
  };
  auto sendTranscript = [&](const Transcript& t) {
    if (!t.committed) return sendJson({{"message_type", "partial_transcript"}, {"text", t.text}});
    return sendCommitted(t.text, t.words, {});
  };
  // Shuts TCP down below the WebSocket and any TLS, so the client sees the connection end without
  // a close frame. Setting ended also keeps the final close from being tried.
  auto drop = [&]() {
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    reason = "dropped";
    ended = true;
  };
  // Runs one step; false when the session is over.
  auto run = [&](const Step& s) {
    // A pause that was cut short means the step must not run any more.
    if (s.delay.count() > 0 && !pause(s.delay)) {
      drop();
      return false;
    }
    switch (s.kind) {
      case Step::Kind::Partial:
        return sendJson({{"message_type", "partial_transcript"}, {"text", s.text}});
      case Step::Kind::Commit: {
        std::string text = s.text;
        // Without a text of its own, the step's text is made from the tokens of type "word": "hi",
        // "um", "there" with the middle one of another type gives "hi there". The word list that
        // is sent still holds all three.
        if (!s.textSet) {
          text.clear();
          for (size_t i = 0; i < s.words.size(); ++i) {
            if (i < s.wordTypes.size() && s.wordTypes[i] != "word") continue;
            if (!text.empty()) text += ' ';
            text += s.words[i].text;
          }
        }
        return sendCommitted(text, s.words, s.wordTypes);
      }
      case Step::Kind::Send:
        return send(core::marshalJson(s.message), core::jsonText(s.message, "message_type"));
      case Step::Kind::Raw:
        // A raw frame need not have a message type, so the record gets this mark instead.
        return send(s.text, "(raw)");
      case Step::Kind::Error:
        return sendJson({{"message_type", s.errorType}, {"error", s.text}});
      case Step::Kind::Huge:
        return send(core::marshalJson(core::Json{{"message_type", "partial_transcript"},
                                                 {"text", std::string(s.size, 'a')}}),
                    "partial_transcript");
      case Step::Kind::Close:
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(s.closeCode), s.text),
                 ec);
        reason = fmt::format("closed {}", s.closeCode);
        // The close handshake has been done here, so the one at the end of the session must be
        // skipped.
        ended = true;
        return false;
      case Step::Kind::Drop:
        drop();
        return false;
    }
    return true;
  };
  // Goes through the steps in list order, not by byte count: with thresholds of 32000 and 16000
  // and a first chunk of 40000 bytes, the 32000 step runs first. A commit runs the onCommit steps
  // that have not run yet, so the first commit starts them all unless one ends the session.
  auto runDue = [&](bool commit) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (done[i]) continue;
      bool due = commit ? steps[i].onCommit
                        : !steps[i].onCommit && steps[i].afterBytes <= info->audioBytes;
      if (!due) continue;
      done[i] = true;
      if (!run(steps[i])) return false;
    }
    return true;
  };

  // The greeting must come before any step, and steps with a threshold of 0 are due right after
  // it, before the client has sent anything.
  bool live = sendJson({{"message_type", "session_started"},
                        {"session_id", fmt::format("stand-in-{}", id)},
                        {"config",
                         {{"sample_rate", 16000},
                          {"audio_format", "pcm_16000"},
                          {"language_code", "en"},
                          {"model_id", "scribe_v2_realtime"},
                          {"include_timestamps", timestamps}}}}) &&
              runDue(false);
  beast::flat_buffer buf;
  while (live) {
    // A read appends to the buffer, so the previous message has to go first.
    buf.clear();
    ws.read(buf, ec);
    if (ec) {
      reason = ec == websocket::error::closed ? "client closed" : "read: " + ec.message();
      break;
    }
    std::string text = beast::buffers_to_string(buf.data());
    auto msg = core::parseJson(text);
    std::string problem;
    std::string audioBytes;
    bool commit = false;
    // The first failed check names the problem. A missing sample_rate is accepted. A bad message
    // is answered with input_error and does not end the session.
    if (!msg || !msg->is_object()) {
      problem = "message is not a JSON object";
    } else if (core::jsonText(*msg, "message_type") != "input_audio_chunk") {
      problem =
          fmt::format("unknown message type {}", core::quote(core::jsonText(*msg, "message_type")));
    } else if (msg->contains("sample_rate") && core::jsonInt(*msg, "sample_rate") != 16000) {
      problem = "sample_rate must be 16000";
    } else {
      auto pcm = core::base64Decode(core::jsonText(*msg, "audio_base_64"));
      if (!pcm)
        problem = "audio_base_64 is not base64";
      else
        audioBytes = std::move(*pcm);
      commit = core::jsonBool(*msg, "commit", false);
    }
    {
      std::lock_guard lk(mu);
      info->messages++;
      info->audioBytes += static_cast<int64_t>(audioBytes.size());
      if (commit) info->commits++;
    }
    // Runs for bad messages too, where audioBytes is empty and changes nothing.
    audio.add(audioBytes);
    event({{"event", "received"},
           {"session", id},
           {"message_type", msg && msg->is_object() ? core::jsonText(*msg, "message_type") : ""},
           {"bytes", audioBytes.size()},
           {"audio_bytes", info->audioBytes},
           {"commit", commit}});
    if (!problem.empty()) {
      live = sendJson({{"message_type", "input_error"}, {"error", problem}});
      continue;
    }
    // Transcripts for a chunk go out before the steps that the same chunk makes due.
    if (rec) {
      for (const auto& t : rec->feed(audioBytes)) {
        if (!sendTranscript(t)) {
          live = false;
          break;
        }
      }
      if (!live) break;
    }
    if (!runDue(false)) break;
    // Audio in the committing message has already been fed, so the commit covers it. The delay
    // comes first, then the recogniser's transcript, which may have no words, then the onCommit
    // steps.
    if (commit) {
      if (opts.commitDelay.count() > 0 && switchesApply(id) && !pause(opts.commitDelay)) {
        drop();
        break;
      }
      if (rec && !sendTranscript(rec->commit())) break;
      if (!runDue(true)) break;
    }
    if (ec) break;
  }
  {
    // Closing state, reason and digest change under one lock, so an inspection does not see a
    // closed session without them.
    std::lock_guard lk(mu);
    info->closed = true;
    info->reason = reason;
    info->audioSha256 = audio.hex();
  }
  event({{"event", "session_closed"},
         {"session", id},
         {"audio_bytes", info->audioBytes},
         {"audio_sha256", info->audioSha256},
         {"reason", reason}});
  // The client may have closed already, so an error here is of no interest.
  if (!ended) {
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }
}

Server::Server() : impl_(std::make_unique<Impl>()) {
  // The session code pauses through this pointer, so the Server must stay at its address; start
  // hands it out in a unique_ptr.
  impl_->loop = this;
}

Server::~Server() {
  // Stops serving while impl_ still exists, because running connections refer to it and members
  // are destroyed before the base class. After an explicit stop() this is a second call, so stop
  // must allow being repeated.
  stop();
}

// Files, folder and address are checked in turn before anything is served, so a bad option fails
// here and not in a client's session.
core::Result<std::unique_ptr<Server>> Server::start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  Impl& im = *s->impl_;
  beast::error_code ec;
  // Either name alone asks for TLS, so a forgotten half does not quietly turn into plain ws.
  if (!opts.certFile.empty() || !opts.keyFile.empty()) {
    im.tls.emplace(ssl::context::tls_server);
    im.tls->use_certificate_chain_file(opts.certFile, ec);
    if (ec) return core::failf("tls: certificate {}: {}", opts.certFile, ec.message());
    im.tls->use_private_key_file(opts.keyFile, ssl::context::pem, ec);
    if (ec) return core::failf("tls: key {}: {}", opts.keyFile, ec.message());
  }
  if (!opts.audioDir.empty())
    if (auto st = core::makeDirs(opts.audioDir, 0755); !st) return core::fail(st.error());
  // A stand-in that accepts any key must not be reachable from other machines, which the
  // loopback server sees to.
  if (auto st = s->bind({.host = opts.host, .port = opts.port}); !st) return core::fail(st.error());
  // Must come before serve, since connections read im.opts. The local opts is empty of use after
  // this.
  im.opts = std::move(opts);
  s->serve([&im](tcp::socket& sock) { im.serve(sock); });
  return s;
}

std::string Server::baseUrl() const {
  return fmt::format("{}://{}:{}", impl_->tls ? "wss" : "ws", host(), port());
}

core::Json Server::sessions() const {
  // The result is a copy made under the lock, so later changes do not show in it.
  std::lock_guard lk(impl_->mu);
  return sessionsJson(impl_->sessions);
}

}  // namespace sttserver
