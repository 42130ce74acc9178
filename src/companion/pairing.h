// Device pairing: the companion asks the server for a code, opens the approval page in the
// browser, and polls until the user approved or denied it there. On approval the server URL and
// the tracker token handed over are stored and the workers restarted.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "companion/companion.h"
#include "core/error.h"
#include "core/http.h"
#include "core/timefmt.h"

namespace companion {

struct PairAnswer {
  std::string status;   // "approved", "denied", "expired" or still open ("pending", …)
  std::string channel;  // the user's channel name, as the server sent it
};

// The pairing in progress (device-code flow).
struct PairingState {
  std::string Server;  // base URL the pairing was started against
  std::string Code;
  std::string Secret;  // never logged or shown
  core::TimePoint ExpiresAt = core::kZeroTime;
  std::string ApproveURL;  // the approval page, the secret masked should the server put it in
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
  // The pairing in progress, if any (a copy).
  std::optional<PairingState> current();
  // The approval page of the pairing in progress (empty when none), for the page to offer as a
  // link where no browser could be opened.
  std::string approveURL();
  // The channel the last approval of this run named (empty when none).
  std::string pairedChannel();

 private:
  // Clears the pairing only when it is still `mine`: a start in the meantime replaced it, and
  // that newer pairing must stay.
  void clearIfCurrent(const PairingState& mine);

  Companion& c_;
  std::function<void()> restart_;
  core::http::Client http_;  // one client for both requests; each exchange has 10 s
  std::mutex mu_;            // guards pending_; never held across a request
  std::optional<PairingState> pending_;
  std::string channel_;  // guarded by mu_
};

// True for absolute http and https addresses, the only ones ever opened in a browser.
bool isWebAddress(std::string_view url);

}  // namespace companion
