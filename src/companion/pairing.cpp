#include "companion/pairing.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config/config.h"
#include "core/json.h"
#include "serverapi/serverapi.h"

namespace companion {

namespace {

bool samePairing(const PairingState& a, const PairingState& b) {
  return a.Server == b.Server && a.Code == b.Code && a.Secret == b.Secret;
}

}  // namespace

bool isWebAddress(std::string_view url) {
  auto parts = core::http::parseUrl(url);
  if (!parts || parts->host.empty()) return false;
  std::string scheme = parts->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return scheme == "http" || scheme == "https";
}

Pairing::Pairing(Companion& c, std::function<void()> restart)
    : c_(c), restart_(std::move(restart)) {}

std::optional<PairingState> Pairing::current() {
  std::lock_guard lk(mu_);
  return pending_;
}

void Pairing::clearIfCurrent(const PairingState& mine) {
  std::lock_guard lk(mu_);
  if (pending_ && samePairing(*pending_, mine)) pending_.reset();
}

std::string Pairing::approveURL() {
  std::lock_guard lk(mu_);
  return pending_ ? pending_->ApproveURL : std::string();
}

std::string Pairing::pairedChannel() {
  std::lock_guard lk(mu_);
  return channel_;
}

core::Result<std::string> Pairing::start() {
  std::string server = serverapi::BaseURL(c_.configCopy().ServerURL);
  if (server.empty()) server = std::string(config::kDefaultServerURL);

  auto resp = serverapi::PostJSON(http_, core::Context::background(), server + "/companion/pair",
                                  "", serverapi::kPairTimeout, serverapi::kJSONMax);
  if (!resp) return core::fail(resp.error());
  if (!serverapi::OK(*resp))
    return core::failf("pairing: {} answered {}", server, resp->statusLine);
  auto doc = core::parseJson(resp->body);
  if (!doc) return core::fail(doc.error().wrap("pairing"));

  PairingState st;
  st.Server = server;
  st.Code = core::jsonText(*doc, "code");
  st.Secret = core::jsonText(*doc, "secret");
  std::string approveURL = core::jsonText(*doc, "approve_url");
  if (st.Code.empty() || st.Secret.empty() || approveURL.empty())
    return core::failf("pairing: {} sent an incomplete answer", server);
  // The address comes from the server's answer; whatever it says, only a web page is opened.
  std::string shown = serverapi::Mask(approveURL, {st.Secret});
  std::string code = st.Code;
  if (isWebAddress(approveURL)) st.ApproveURL = shown;
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(st);
  }

  // The pairing stays in progress when the page cannot be opened: the user may open it by hand.
  if (!isWebAddress(approveURL))
    return core::failf("pairing: refusing to open the approval address {}: not an http(s) address",
                       core::quote(shown));
  App* app = c_.app();
  if (app == nullptr) return core::failf("pairing: no browser to open; visit {} to approve", shown);
  if (auto opened = app->openURL(approveURL); !opened) return core::fail(opened.error());
  return code;
}

core::Result<PairAnswer> Pairing::poll() {
  std::optional<PairingState> pairing = current();
  if (!pairing) return core::fail("no pairing in progress");
  std::vector<std::string> secrets{pairing->Secret};

  std::string url = fmt::format("{}/companion/pair/{}?secret={}", pairing->Server, pairing->Code,
                                core::http::queryEscape(pairing->Secret));
  auto resp = serverapi::Get(http_, core::Context::background(), url, serverapi::kPairTimeout,
                             serverapi::kJSONMax, secrets);
  if (!resp) return core::fail(resp.error());
  if (!serverapi::OK(*resp)) return core::failf("pairing: server answered {}", resp->statusLine);
  auto doc = core::parseJson(resp->body);
  if (!doc) {
    // A parser message may quote the answer, which may echo the secret.
    return core::fail(core::Error(serverapi::Mask(doc.error().wrap("pairing").text(), secrets)));
  }

  PairAnswer out{core::jsonText(*doc, "status"), core::jsonText(*doc, "channel")};
  if (out.status == "approved") {
    std::string serverURL = core::jsonText(*doc, "server_url");
    std::string token = core::jsonText(*doc, "token");
    // An approval without a token would store an empty one and switch delivery off; one without
    // a server URL means the server the pairing ran against.
    if (token.empty()) return core::failf("pairing: {} sent an incomplete answer", pairing->Server);
    if (serverURL.empty()) serverURL = pairing->Server;
    // Only the two handed-over fields change, on the live configuration of the moment, so a
    // settings save made while this poll was under way is kept.
    auto saved = c_.updateConfig([&](config::Config& cfg) -> core::Status {
      {
        std::lock_guard lk(mu_);
        if (!pending_ || !samePairing(*pending_, *pairing))
          return core::fail("no pairing in progress");  // an overlapping poll stored it already
      }
      cfg.ServerURL = serverURL;
      cfg.HookToken = token;
      cfg.normalize();
      return {};
    });
    if (!saved) return core::fail(core::Error(serverapi::Mask(saved.error().text(), secrets)));
    clearIfCurrent(*pairing);
    {
      std::lock_guard lk(mu_);
      channel_ = out.channel;
    }
    if (restart_) restart_();
  } else if (out.status == "denied" || out.status == "expired") {
    clearIfCurrent(*pairing);
  }
  return out;
}

}  // namespace companion
