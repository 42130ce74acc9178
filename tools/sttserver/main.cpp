// qorv-sttserver: the stand-in realtime speech-to-text service (see README.md).
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "sttserver/certs.h"
#include "sttserver/server.h"

namespace {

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

// Exit status 2 covers bad flags as well as input files, models and certificates that could not be
// used; a server that fails to start gives 1.
int usageError(const std::string& msg) {
  fmt::print(stderr, "qorv-sttserver: {}\n(see --help)\n", msg);
  return 2;
}

// Accepts only a whole, non-negative number: "12x" fails because stoll stops after two of the
// three characters, while an empty or overflowing string makes it throw. out may have been written
// even when the result is false, as with "-1", so callers must check the result first.
bool parseInt(const std::string& s, int64_t& out) {
  try {
    size_t used = 0;
    out = std::stoll(s, &used);
    return used == s.size() && out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The transcripts a session would commit for this audio, with enough silence after it for
// voice activity to end the last utterance.
int recognize(const std::string& path, const sttserver::RecognizerOptions& opts) {
  auto pcm = core::readFile(path);
  if (!pcm) return usageError(pcm.error().text());
  auto rec = sttserver::Recognizer::create(opts);
  if (!rec) return usageError(rec.error().text());
  // Partials and commits without words are dropped here, so the unconditional commit() at the end
  // can't print an empty line.
  auto print = [](const sttserver::Transcript& t) {
    if (!t.committed || t.words.empty()) return;
    core::Json words = core::Json::array();
    for (const auto& w : t.words)
      words.push_back(
          {{"text", w.text}, {"start", w.start}, {"end", w.end}, {"logprob", w.logprob}});
    fmt::print("{}\n", core::marshalJson(core::Json{{"text", t.text}, {"words", words}}));
  };
  for (const auto& t : (*rec)->feed(*pcm)) print(t);
  // 16000 samples of 2 bytes make 32000 bytes a second, so the default 0.6 s gives about 22400
  // bytes, or 0.7 s. The extra 0.1 s covers the frame that is partly speech when the file ends,
  // and clearing the lowest bit keeps the length to whole samples.
  std::string silence(static_cast<size_t>((opts.silenceSeconds + 0.1) * 32000) & ~size_t(1), '\0');
  for (const auto& t : (*rec)->feed(silence)) print(t);
  // Picks up an utterance that the added silence did not end; otherwise it returns an empty
  // transcript.
  print((*rec)->commit());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sttserver::Options opts;
  std::string listen = "127.0.0.1:0", tlsDir, makeCertsDir, scriptFile, recognizeFile;
  sttserver::CertOptions certOpts;
  // Tells the default host list apart from one the user has started, so that the first --tls-host
  // replaces the defaults and later ones add to it.
  bool hostsGiven = false;
  std::string errorType, errorText;
  int64_t errorAfter = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (a == "--tls-expired") {
      certOpts.expired = true;
      continue;
    }
    // From here on each flag takes a value. A new flag without one has to be handled above this
    // line, or it would swallow the next argument.
    if (i + 1 >= argc) return usageError(a + " needs a value");
    std::string v = argv[++i];
    int64_t n = 0;
    // needInt leaves its result in n and addStep reads n as the byte threshold, so a branch must
    // call needInt successfully before addStep.
    auto needInt = [&]() { return parseInt(v, n); };
    auto addStep = [&](sttserver::Step s) {
      s.afterBytes = n;
      opts.extraSteps.push_back(std::move(s));
    };
    if (a == "--listen") {
      listen = v;
    } else if (a == "--tls") {
      tlsDir = v;
    } else if (a == "--tls-host") {
      if (!hostsGiven) certOpts.hosts.clear();
      hostsGiven = true;
      certOpts.hosts.push_back(v);
    } else if (a == "--recognize") {
      recognizeFile = v;
    } else if (a == "--make-certs") {
      makeCertsDir = v;
    } else if (a == "--api-key") {
      opts.apiKey = v;
    } else if (a == "--script") {
      scriptFile = v;
    } else if (a == "--audio-dir") {
      opts.audioDir = v;
    } else if (a == "--model") {
      opts.recognizer.modelDir = v;
    } else if (a == "--vad-silence") {
      try {
        opts.recognizer.silenceSeconds = std::stod(v);
      } catch (const std::exception&) {
        return usageError("bad --vad-silence");
      }
    } else if (a == "--refuse") {
      // The range check also makes the narrowing to int below exact.
      if (!needInt() || n < 100 || n > 599) return usageError("bad --refuse status");
      opts.refuseStatus = static_cast<int>(n);
    } else if (a == "--refuse-body") {
      opts.refuseBody = v;
    } else if (a == "--error") {
      errorType = v;
    } else if (a == "--error-text") {
      errorText = v;
    } else if (a == "--error-after") {
      if (!needInt()) return usageError("bad --error-after");
      // Only remembered here: the error step needs up to three flags, which may come in any order,
      // and is put together after the loop.
      errorAfter = n;
    } else if (a == "--drop-after" || a == "--close-after" || a == "--huge-after" ||
               a == "--garbage-after") {
      if (!needInt()) return usageError("bad " + a);
      // One step is queued for each use of these flags, in command-line order, so repeating a flag
      // adds another step instead of replacing the first.
      sttserver::Step s;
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
      addStep(std::move(s));
    } else if (a == "--commit-delay-ms") {
      if (!needInt()) return usageError("bad --commit-delay-ms");
      opts.commitDelay = std::chrono::milliseconds(n);
    } else if (a == "--fail-sessions") {
      if (!needInt()) return usageError("bad --fail-sessions");
      opts.failSessions = static_cast<int>(n);
    } else {
      return usageError("unknown flag " + a);
    }
  }
  // Without --error the other two error flags have no effect. "--error quota_exceeded" alone gives
  // the text "injected quota_exceeded" at byte 0. This step always lands after those queued in the
  // loop.
  if (!errorType.empty()) {
    sttserver::Step s;
    s.kind = sttserver::Step::Kind::Error;
    s.errorType = errorType;
    s.text = errorText.empty() ? "injected " + errorType : errorText;
    s.afterBytes = errorAfter;
    opts.extraSteps.push_back(std::move(s));
  }

  // The two modes that exit come before the script and --listen are looked at, so mistakes in
  // those go unreported here. --recognize wins when both modes are given.
  if (!recognizeFile.empty()) return recognize(recognizeFile, opts.recognizer);
  if (!makeCertsDir.empty()) {
    auto f = sttserver::makeCertificates(makeCertsDir, certOpts);
    if (!f) return usageError(f.error().text());
    fmt::print("authority {}\ncertificate {}\nkey {}\n", f->caCert, f->serverCert, f->serverKey);
    return 0;
  }
  // Without --tls both paths keep their defaults.
  if (!tlsDir.empty()) {
    auto f = sttserver::makeCertificates(tlsDir, certOpts);
    if (!f) return usageError(f.error().text());
    opts.certFile = f->serverCert;
    opts.keyFile = f->serverKey;
  }
  if (!scriptFile.empty()) {
    // Reads at most 64 MiB.
    auto text = core::readFile(scriptFile, 64u << 20);
    if (!text) return usageError(text.error().text());
    auto sc = sttserver::parseScript(*text);
    if (!sc) return usageError(sc.error().text());
    opts.script = std::move(*sc);
  }
  // The last colon separates the port, so an IPv6 address may contain colons: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then stripped to leave "::1".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usageError("--listen needs HOST:PORT");
  opts.host = listen.substr(0, colon);
  if (opts.host.size() > 2 && opts.host.front() == '[')
    opts.host = opts.host.substr(1, opts.host.size() - 2);
  int64_t port = 0;
  // parseInt has already refused negative and empty ports, so with the upper limit checked the
  // cast to uint16_t loses nothing. Port 0 is allowed.
  if (!parseInt(listen.substr(colon + 1), port) || port > 65535) return usageError("bad port");
  opts.port = static_cast<uint16_t>(port);

  // Shared by the event callback and the ready line, so that two lines never mix on stdout. Being
  // static, it can be used by the callback without a capture and outlives the server.
  static std::mutex outMu;
  opts.onEvent = [](const std::string& line) {
    std::lock_guard lk(outMu);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout is block-buffered when it is a pipe; without the flush a program reading the events
    // would wait for them.
    std::fflush(stdout);
  };

  // Has to happen before the server starts: new threads inherit the signal mask, so the blocked
  // signals stay pending for sigwait below instead of ending the process in some other thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // opts is moved from here and must not be used afterwards.
  auto server = sttserver::Server::start(std::move(opts));
  if (!server) {
    fmt::print(stderr, "qorv-sttserver: {}\n", server.error().text());
    return 1;
  }
  {
    std::lock_guard lk(outMu);
    fmt::print("ready {}\n", (*server)->baseUrl());
    std::fflush(stdout);
  }
  int sig = 0;
  // A signal that arrived during startup is still pending, so this returns at once in that case.
  // Both signals lead to an orderly stop and exit status 0.
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
