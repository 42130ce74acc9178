// qorv-devserver: the stand-in service on a loopback address (see README.md).
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "devserver/server.h"
#include "standin/command_line.h"
#include "standin/loopback_server.h"
#include "standin/stop_signal.h"

namespace {

// A raw string, so line breaks and indentation reach the user exactly as typed here. A flag added
// or changed in main needs its line in this text changed by hand.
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

}  // namespace

// The option handlers only check values and store them in opts and rule; the server starts after
// the whole command line has been accepted. A failed start returns 1, a stop by signal 0.
int main(int argc, char** argv) {
  devserver::Options opts;
  devserver::FailRule rule;
  // Set by --fail-status, --fail-delay and --fail-drop, the flags that give a rule an effect.
  // --fail-path and --fail-times only narrow a rule, so "--fail-times 3" alone adds none.
  bool haveRule = false;
  standin::CommandLine cl("qorv-devserver", kUsage);
  cl.option("--listen", [&](const std::string& v) -> core::Status {
    auto at = standin::parseListen(v);
    if (!at) return core::fail(at.error());
    opts.host = at->host;
    opts.port = at->port;
    return {};
  });
  // Each use appends, so repeated flags add up. An empty value or one containing a slash is
  // refused.
  cl.option("--token", [&](const std::string& v) -> core::Status {
    if (v.empty() || v.find('/') != std::string::npos) return core::fail("bad --token");
    opts.tokens.push_back(v);
    return {};
  });
  cl.option("--data", [&](const std::string& v) -> core::Status {
    opts.dataDir = v;
    return {};
  });
  cl.option("--manifest", [&](const std::string& v) -> core::Status {
    opts.manifestPath = v;
    return {};
  });
  cl.option("--extension", [&](const std::string& v) -> core::Status {
    opts.extensionDir = v;
    return {};
  });
  cl.option("--fail-status", [&](const std::string& v) -> core::Status {
    auto s = standin::parseCount(v);
    // Both ends are allowed: 100 and 599 pass, 99 and 600 are refused. The check comes before the
    // cast to int.
    if (!s || *s < 100 || *s > 599) return core::fail("--fail-status wants 100..599");
    rule.status = static_cast<int>(*s);
    haveRule = true;
    return {};
  });
  cl.option("--fail-delay", [&](const std::string& v) -> core::Status {
    auto d = devserver::parseDelay(v);
    if (!d) return core::fail(d.error());
    rule.delay = *d;
    haveRule = true;
    return {};
  });
  cl.flag("--fail-drop", [&] {
    rule.drop = true;
    haveRule = true;
  });
  cl.option("--fail-path", [&](const std::string& v) -> core::Status {
    rule.path = v;
    return {};
  });
  cl.option("--fail-times", [&](const std::string& v) -> core::Status {
    auto n = standin::parseCount(v);
    // Zero is refused, and the upper bound keeps the value within a 32-bit int for the cast below.
    if (!n || *n <= 0 || *n > 1000000000) return core::fail("--fail-times wants a positive count");
    rule.times = static_cast<int>(*n);
    return {};
  });
  if (auto exit = cl.parse(argc, argv)) return *exit;
  // Added only after parsing, so flag order does not matter: "--fail-times 3 --fail-status 503"
  // gives the same single rule as the reverse.
  if (haveRule) opts.fail.push_back(rule);

  // Must exist before the listening line goes out, because a parent process may send SIGTERM as
  // soon as it has read it.
  standin::StopSignal stop;
  auto server = devserver::Server::start(opts);
  if (!server) {
    fmt::print(stderr, "qorv-devserver: {}\n", server.error().text());
    return 1;
  }
  fmt::print("listening on {}\n", (*server)->baseUrl());
  // Stdout to a pipe is fully buffered; without the flush a parent waiting for the address would
  // see nothing while main blocks below.
  std::fflush(stdout);
  stop.wait();
  (*server)->stop();
  return 0;
}
