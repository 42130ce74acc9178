// qorv-devserver: the stand-in service on a loopback address (see README.md).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "devserver/server.h"

namespace {

const char* kUsage = R"(usage: qorv-devserver [flags]

A stand-in for the service's server on a loopback address: match, speech and PUBG hooks,
pairing with an approval page, the release manifest and the extension manifest with its
archive, and inspection and failure-injection endpoints under /_dev/.

flags:
  --listen HOST:PORT   loopback address to listen on (default 127.0.0.1:0; port 0 picks a
                       free one); the first line on stdout is "listening on http://HOST:PORT"
  --token HEX          a tracker token that is valid from the start (repeatable); pairing
                       hands out fresh 64-hex tokens as well
  --data DIR           keep tokens, matches and speech batches in DIR and load them at start
  --manifest FILE      release manifest served as /companion/latest.json; other files in
                       its folder are served as /companion/<name>
  --extension DIR      unpacked extension folder published as /ext/chrome.json (version from
                       DIR/manifest.json) and /ext/chrome.zip (the folder zipped)
failure injection (one rule; more through POST /_dev/fail):
  --fail-status CODE   answer CODE (e.g. 503, 429, 422, 201) without handling the request
  --fail-delay D       wait D (250ms, 2s, or milliseconds) before answering
  --fail-drop          close the connection without answering
  --fail-path PREFIX   only for paths starting with PREFIX (default "/")
  --fail-times N       only for the next N requests (default: until changed)
  --help               this text

Stops on SIGTERM or SIGINT.
)";

// Returns the exit code so that main can pass it straight on: 2 for bad usage, as opposed to 1
// when the server fails to start.
int usageError(const std::string& msg) {
  fmt::print(stderr, "qorv-devserver: {}\n(see --help)\n", msg);
  return 2;
}

}  // namespace

// Parses the flags, blocks the stop signals, starts the server, announces its address and then
// sleeps until a signal arrives. The order after parsing matters, as noted at the steps.
int main(int argc, char** argv) {
  devserver::Options opts;
  // The --fail flags fill this one rule together; giving one of them twice overwrites the earlier
  // value.
  devserver::FailRule rule;
  bool haveRule = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own increment steps past it: for
    // "--data DIR" at index 1, i becomes 2 and parsing resumes at 3. When nothing follows, it
    // returns false and leaves i alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (a == "--fail-drop") {
      rule.drop = true;
      haveRule = true;
    } else if (a == "--listen" || a == "--token" || a == "--data" || a == "--manifest" ||
               a == "--extension" || a == "--fail-status" || a == "--fail-delay" ||
               a == "--fail-path" || a == "--fail-times") {
      if (!value(v)) return usageError(a + " needs a value");
      if (a == "--listen") {
        auto hp = devserver::parseListen(v);
        if (!hp) return usageError(hp.error().text());
        opts.host = hp->first;
        opts.port = hp->second;
      } else if (a == "--token") {
        // A hook path ends the token at its first slash, so a token containing one could never
        // match.
        if (v.empty() || v.find('/') != std::string::npos) return usageError("bad --token");
        opts.tokens.push_back(v);
      } else if (a == "--data") {
        opts.dataDir = v;
      } else if (a == "--manifest") {
        opts.manifestPath = v;
      } else if (a == "--extension") {
        opts.extensionDir = v;
      } else if (a == "--fail-status") {
        // atoi gives 0 for text without leading digits, which the range check then refuses.
        int s = std::atoi(v.c_str());
        if (s < 100 || s > 599) return usageError("--fail-status wants 100..599");
        rule.status = s;
        haveRule = true;
      } else if (a == "--fail-delay") {
        auto d = devserver::parseDelay(v);
        if (!d) return usageError(d.error().text());
        rule.delay = *d;
        haveRule = true;
      } else if (a == "--fail-path") {
        // A path or a count narrows a rule but does not set haveRule, so without a status, delay
        // or drop no rule is added.
        rule.path = v;
      } else if (a == "--fail-times") {
        rule.times = std::atoi(v.c_str());
        // Zero also covers text that is not a number. Negative counts mean "until changed" in
        // FailRule, which is had here by leaving the flag out.
        if (rule.times <= 0) return usageError("--fail-times wants a positive count");
      }
    } else {
      return usageError("unknown argument " + a);
    }
  }
  if (haveRule) opts.fail.push_back(rule);

  // Signals are taken by this thread only; the server's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before Server::start, because a thread copies its creator's mask when it is created.
  // sigwait also needs the signals blocked, or their default action would end the process without
  // stop().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = devserver::Server::start(opts);
  if (!server) {
    fmt::print(stderr, "qorv-devserver: {}\n", server.error().text());
    return 1;
  }
  // Printed after the start because with port 0 the real port is not known earlier.
  fmt::print("listening on {}\n", (*server)->baseUrl());
  // Into a pipe stdout is fully buffered, and the process now blocks in sigwait; without the flush
  // a script waiting for this line would not see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
