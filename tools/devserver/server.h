// qorv-devserver: a stand-in for the service's server on a loopback address. It speaks the
// hooks (match, speech, PUBG), pairing with an approval page, the release manifest and the
// extension manifest with its archive, keeps what arrived, and injects failures on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "standin/loopback_server.h"

namespace devserver {

// An injected failure: requests whose path starts with `path` are answered with `status`
// (0: answered normally), after `delay`, or dropped without an answer. `times` counts the
// requests it still applies to; negative means until it is changed. Inspection endpoints
// (/_dev/...) and the overview page (/) are never affected.
struct FailRule {
  std::string path = "/";
  int status = 0;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  int times = -1;
  std::string body;  // the injected answer's body; empty: {"error":"injected failure"}
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                // 0 picks a free port
  std::vector<std::string> tokens;  // tracker tokens valid from the start
  std::string dataDir;              // empty: memory only
  std::string manifestPath;         // release manifest served as /companion/latest.json
  std::string extensionDir;         // unpacked extension published as /ext/chrome.json
  std::vector<FailRule> fail;
};

class Service;

// The service's endpoints on a loopback server.
class Server : public standin::LoopbackServer {
 public:
  // Binds, loads persisted data and starts serving on background threads.
  static core::Result<std::unique_ptr<Server>> start(Options opts);
  ~Server() override;

  // "http://HOST:PORT"
  std::string baseUrl() const;
  Service& service();

 private:
  Server();
  std::unique_ptr<Service> service_;
};

// "250ms", "2s", "1500" (milliseconds).
core::Result<std::chrono::milliseconds> parseDelay(const std::string& text);

}  // namespace devserver
