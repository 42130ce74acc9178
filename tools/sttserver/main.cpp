// qorv-sttserver: the stand-in realtime speech-to-text service (see README.md).
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "standin/command_line.h"
#include "standin/loopback_server.h"
#include "standin/stop_signal.h"
#include "sttserver/certs.h"
#include "sttserver/server.h"

namespace {

// main hands this text to the CommandLine but registers the flags one by one further down, so a
// flag added, renamed or given another default there must be changed here by hand as well.
const char* kUsage = R"(usage: qorv-sttserver [flags]

A stand-in for the realtime speech-to-text service on a loopback address. Transcripts come from
the recogniser (pocketsphinx) unless --script is given. The first line on stdout is
"ready ws://HOST:PORT" (or wss://); every later line is one JSON event.

flags:
  --listen HOST:PORT     loopback address (default 127.0.0.1:0; port 0 picks a free one)
  --tls DIR              serve wss: makes DIR/ca.pem (kept when present; trust it with
                         SSL_CERT_FILE=DIR/ca.pem) and a fresh DIR/server.pem + server.key
  --tls-host NAME        a name the server certificate is valid for (repeatable; default
                         127.0.0.1 and localhost)
  --tls-expired          a server certificate that expired yesterday
  --make-certs DIR       only make the certificates (as --tls does) and exit
  --api-key KEY          the xi-api-key clients must send (default: any non-empty key)
  --script FILE          scripted mode: canned transcripts and actions (README.md)
  --audio-dir DIR        keep each session's audio as DIR/session-N.raw
  --model DIR            recogniser model folder (default /usr/share/pocketsphinx/model/en-us)
  --vad-silence SECONDS  silence that commits an utterance (default 0.6)
  --recognize FILE       only recognise FILE (16 kHz mono S16LE raw audio, followed by
                         silence) as a session would, print one JSON line per committed
                         transcript ({"text", "words"}) and exit
failure switches (for every session, or the first N with --fail-sessions N):
  --refuse STATUS        refuse the upgrade with STATUS
  --refuse-body TEXT     the refusal's body (default a JSON error)
  --error TYPE           send an error message of TYPE (e.g. quota_exceeded) ...
  --error-text TEXT      ... with this error text ...
  --error-after BYTES    ... once BYTES of audio have arrived (default 0)
  --drop-after BYTES     drop the connection without a close once BYTES have arrived
  --close-after BYTES    close the WebSocket (status 1011) once BYTES have arrived
  --huge-after BYTES     send a 1.1 MB partial transcript once BYTES have arrived
  --garbage-after BYTES  send a text frame that is not JSON once BYTES have arrived
  --commit-delay-ms MS   wait MS before answering a commit
  --fail-sessions N      the switches apply to the first N sessions only
  --help                 this text

Stops on SIGTERM or SIGINT.
)";

// The transcripts a session would commit for this audio, with enough silence after it for
// voice activity to end the last utterance.
int recognize(const standin::CommandLine& cl, const std::string& path,
              const sttserver::RecognizerOptions& opts) {
  // One recogniser takes the file and then the silence, so the printed word times count on from
  // the file's first byte. A problem with the file or the model ends the run through usageError,
  // whose value becomes the exit code.
  auto pcm = core::readFile(path);
  if (!pcm) return cl.usageError(pcm.error().text());
  auto rec = sttserver::Recognizer::create(opts);
  if (!rec) return cl.usageError(rec.error().text());
  auto print = [](const sttserver::Transcript& t) {
    // Partial hypotheses are dropped here, and so is the wordless transcript that the closing
    // commit() returns when no utterance is open.
    if (!t.committed || t.words.empty()) return;
    core::Json words = core::Json::array();
    for (const auto& w : t.words)
      words.push_back(
          {{"text", w.text}, {"start", w.start}, {"end", w.end}, {"logprob", w.logprob}});
    fmt::print("{}\n", core::marshalJson(core::Json{{"text", t.text}, {"words", words}}));
  };
  for (const auto& t : (*rec)->feed(*pcm)) print(t);
  // 32000 is the bytes in one second (16000 samples of 2 bytes). The extra 0.1 s takes the silence
  // past the commit threshold: at 0.6 s this makes 22400 zero bytes, 70 quiet frames where 60 are
  // enough. Clearing the lowest bit keeps the length to whole samples.
  std::string silence(static_cast<size_t>((opts.silenceSeconds + 0.1) * 32000) & ~size_t(1), '\0');
  for (const auto& t : (*rec)->feed(silence)) print(t);
  // Picks up an utterance that the added silence did not end.
  print((*rec)->commit());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The handlers below store into these locals by reference, and the modes are chosen only after
  // parsing, so the flags that pick a mode may stand in any order.
  sttserver::Options opts;
  std::string listen = "127.0.0.1:0", tlsDir, makeCertsDir, scriptFile, recognizeFile;
  sttserver::CertOptions certOpts;
  bool hostsGiven = false;
  std::string errorType, errorText;
  int64_t errorAfter = 0;
  standin::CommandLine cl("qorv-sttserver", kUsage);
  // Registers a flag that is stored unchecked. The handler keeps a reference to the destination,
  // not a copy, so the destination must live until cl.parse has returned.
  auto text = [&](const char* name, std::string& out) {
    cl.option(name, [&out](const std::string& v) -> core::Status {
      out = v;
      return {};
    });
  };
  // A count with the flag's name in the error.
  auto count = [](const std::string& name, const std::string& v) -> core::Result<int64_t> {
    // The parser's own error is replaced, since it would not have to say which flag was wrong.
    auto n = standin::parseCount(v);
    if (!n) return core::failf("bad {}", name);
    return n;
  };
  text("--listen", listen);
  text("--tls", tlsDir);
  text("--recognize", recognizeFile);
  text("--make-certs", makeCertsDir);
  text("--api-key", opts.apiKey);
  text("--script", scriptFile);
  text("--audio-dir", opts.audioDir);
  text("--model", opts.recognizer.modelDir);
  text("--refuse-body", opts.refuseBody);
  text("--error", errorType);
  text("--error-text", errorText);
  cl.flag("--tls-expired", [&] { certOpts.expired = true; });
  cl.option("--tls-host", [&](const std::string& v) -> core::Status {
    if (!hostsGiven) certOpts.hosts.clear();
    hostsGiven = true;
    certOpts.hosts.push_back(v);
    return {};
  });
  cl.option("--vad-silence", [&](const std::string& v) -> core::Status {
    // std::stod reports text without a number, or a number out of range, by throwing, while the
    // command line expects a Status.
    try {
      opts.recognizer.silenceSeconds = std::stod(v);
    } catch (const std::exception&) {
      return core::fail("bad --vad-silence");
    }
    return {};
  });
  cl.option("--refuse", [&](const std::string& v) -> core::Status {
    auto n = standin::parseCount(v);
    // Both ends are allowed. The lower bound also keeps out 0, which the server takes to mean that
    // nothing is refused.
    if (!n || *n < 100 || *n > 599) return core::fail("bad --refuse status");
    opts.refuseStatus = static_cast<int>(*n);
    return {};
  });
  cl.option("--error-after", [&](const std::string& v) -> core::Status {
    auto n = count("--error-after", v);
    if (!n) return core::fail(n.error());
    // Kept aside because --error, --error-text and --error-after together describe one step, which
    // can be built only when the whole line has been read.
    errorAfter = *n;
    return {};
  });
  for (const char* flag : {"--drop-after", "--close-after", "--huge-after", "--garbage-after"}) {
    // The four flags share this handler body. Each handler owns a copy of its flag's name, because
    // the loop variable is gone by the time parsing calls it. Repeating a flag adds another step.
    cl.option(flag, [&, a = std::string(flag)](const std::string& v) -> core::Status {
      auto n = count(a, v);
      if (!n) return core::fail(n.error());
      sttserver::Step s;
      s.afterBytes = *n;
      if (a == "--drop-after") s.kind = sttserver::Step::Kind::Drop;
      if (a == "--close-after") {
        s.kind = sttserver::Step::Kind::Close;
        s.closeCode = 1011;
        s.text = "injected close";
      }
      if (a == "--huge-after") {
        s.kind = sttserver::Step::Kind::Huge;
        s.size = 1100000;
      }
      if (a == "--garbage-after") {
        s.kind = sttserver::Step::Kind::Raw;
        s.text = "this is not JSON";
      }
      // Steps that are due together run in the order they were added, so the order of these flags
      // on the command line matters.
      opts.extraSteps.push_back(std::move(s));
      return {};
    });
  }
  cl.option("--commit-delay-ms", [&](const std::string& v) -> core::Status {
    auto n = count("--commit-delay-ms", v);
    if (!n) return core::fail(n.error());
    opts.commitDelay = std::chrono::milliseconds(*n);
    return {};
  });
  cl.option("--fail-sessions", [&](const std::string& v) -> core::Status {
    auto n = count("--fail-sessions", v);
    // The upper limit keeps the cast to int in range. 0 is accepted and means that the switches
    // apply to no session.
    if (!n || *n > 1000000000) return core::fail("bad --fail-sessions");
    opts.failSessions = static_cast<int>(*n);
    return {};
  });
  if (auto exit = cl.parse(argc, argv)) return *exit;
  // Without --error the other two error flags have no effect. The step goes in last, so with
  // --drop-after 0 and --error-after 0 the drop comes first and the error is never sent. The
  // default text for quota_exceeded is "injected quota_exceeded".
  if (!errorType.empty()) {
    sttserver::Step s;
    s.kind = sttserver::Step::Kind::Error;
    s.errorType = errorType;
    s.text = errorText.empty() ? "injected " + errorType : errorText;
    s.afterBytes = errorAfter;
    opts.extraSteps.push_back(std::move(s));
  }

  // The one-shot modes return before a server exists. Recognising a file wins when --make-certs is
  // given as well.
  if (!recognizeFile.empty()) return recognize(cl, recognizeFile, opts.recognizer);
  if (!makeCertsDir.empty()) {
    auto f = sttserver::makeCertificates(makeCertsDir, certOpts);
    if (!f) return cl.usageError(f.error().text());
    fmt::print("authority {}\ncertificate {}\nkey {}\n", f->caCert, f->serverCert, f->serverKey);
    return 0;
  }
  if (!tlsDir.empty()) {
    auto f = sttserver::makeCertificates(tlsDir, certOpts);
    if (!f) return cl.usageError(f.error().text());
    // Setting these names is what makes the server speak TLS; they stay untouched for plain ws.
    opts.certFile = f->serverCert;
    opts.keyFile = f->serverKey;
  }
  if (!scriptFile.empty()) {
    auto script = core::readFile(scriptFile, 64u << 20);
    if (!script) return cl.usageError(script.error().text());
    auto sc = sttserver::parseScript(*script);
    if (!sc) return cl.usageError(sc.error().text());
    opts.script = std::move(*sc);
  }
  auto at = standin::parseListen(listen);
  if (!at) return cl.usageError(at.error().text());
  opts.host = at->host;
  opts.port = at->port;

  // Static, so that the handler can use it without a capture and it outlives the server, whose
  // sessions may still report events while stopping.
  static std::mutex outMu;
  opts.onEvent = [](const std::string& line) {
    // Sessions may report at the same time; the lock keeps each JSON line whole. The flush is
    // needed because stdout to a pipe is block buffered, and a reader would otherwise wait for
    // lines already written.
    std::lock_guard lk(outMu);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  standin::StopSignal stop;
  // opts is moved from here on and must not be read again.
  auto server = sttserver::Server::start(std::move(opts));
  if (!server) {
    fmt::print(stderr, "qorv-sttserver: {}\n", server.error().text());
    return 1;
  }
  {
    // The server is already serving at this point, so an event may want to print at the same
    // moment; the same lock keeps the two lines apart.
    std::lock_guard lk(outMu);
    fmt::print("ready {}\n", (*server)->baseUrl());
    std::fflush(stdout);
  }
  stop.wait();
  (*server)->stop();
  return 0;
}
