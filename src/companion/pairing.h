// Device pairing: the companion asks the server for a code, opens the approval page in the
// browser, and polls until the user approved or denied it there. On approval the server URL and
// the tracker token handed over are stored and the workers restarted.
#pragma once

#include <functional>
#include <string>

#include "companion/companion.h"
#include "core/error.h"
#include "core/http.h"

namespace companion {

struct PairAnswer {
  std::string status;   // "approved", "denied", "expired" or still open ("pending", …)
  std::string channel;  // the user's channel name, as the server sent it
};

class Pairing {
 public:
  // `restart` runs after an approval was stored (outside every lock).
  Pairing(Companion& c, std::function<void()> restart);

  // Starts a pairing against the configured server (the default server when none is set),
  // replacing any in progress, opens the approval page and returns the code.
  core::Result<std::string> start();
  // One poll of the pairing in progress.
  core::Result<PairAnswer> poll();

 private:
  Companion& c_;
  std::function<void()> restart_;
  core::http::Client http_;  // one client for both requests; each exchange has 10 s
};

// True for absolute http and https addresses, the only ones ever opened in a browser.
bool isWebAddress(std::string_view url);

}  // namespace companion
