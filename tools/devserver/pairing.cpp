// Pairing a companion: the start, the companion's poll and the page the user approves it on.
#include <fmt/format.h>

#include "core/crypto.h"
#include "devserver/replies.h"
#include "devserver/service.h"

namespace devserver {

namespace {

// Measured on the steady clock, so changing the system time does not shorten or stretch it. No
// timer runs: a pending pairing turns "expired" when it is next polled or its page is requested.
constexpr auto kPairingLife = std::chrono::minutes(10);

// A pairing code people can read aloud: no 0/O, 1/I/L.
std::string newCode() {
  // The alphabet has 31 characters, matching the modulus below; change both together. A byte of 33
  // gives index 2, the letter C.
  static const char* alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  auto bytes = core::randomBytes(8).value_or(std::string(8, '\0'));
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Puts the dash after the fourth character, so eight bytes make a nine-character code such as
    // "ABCD-EFGH".
    if (i == 4) code.push_back('-');
    code.push_back(alphabet[static_cast<unsigned char>(bytes[i]) % 31]);
  }
  return code;
}

}  // namespace

// Opens a pairing under a code not yet in use. The secret is returned here to the caller and does
// not appear on the approval page, so knowing the code alone is not enough to poll for the token.
Reply Service::pairStart(const Request&) {
  std::lock_guard lk(mu_);
  Pairing p;
  p.code = newCode();
  while (pairings_.contains(p.code)) p.code = newCode();
  // Standard Base64 with padding on purpose: the secret always ends in "==" and often holds "+"
  // or "/", which the companion must escape in its poll.
  auto raw = core::randomBytes(25);
  if (!raw) return errorReply(500, raw.error().text());
  // 25 bytes are eight groups of three and one byte over, which encodes to 36 characters with two
  // of padding.
  p.secret = core::base64Encode(*raw);
  p.expires = std::chrono::steady_clock::now() + kPairingLife;
  pairings_[p.code] = p;
  return json(200, core::Json{{"code", p.code},
                              {"secret", p.secret},
                              {"approve_url", base_ + "/companion/approve/" + p.code}});
}

// parseForm undoes the escaping before the comparison: "%2B" becomes "+" again, while a bare "+"
// in the query would turn into a space and fail to match.
Reply Service::pairPoll(const std::string& code, const std::string& query) {
  auto form = parseForm(query);
  std::lock_guard lk(mu_);
  auto it = pairings_.find(code);
  if (it == pairings_.end()) return errorReply(404, "unknown pairing code");
  Pairing& p = it->second;
  // A missing secret reads as an empty string and is refused in the same way.
  if (form["secret"] != p.secret) return errorReply(403, "wrong pairing secret");
  // An approved or denied pairing keeps its status after the deadline.
  if (p.status == "pending" && std::chrono::steady_clock::now() > p.expires) p.status = "expired";
  core::Json out = {{"status", p.status}};
  // The token is handed out on each poll after approval, so a companion that lost one answer can
  // ask again.
  if (p.status == "approved") {
    out["server_url"] = base_;
    out["token"] = p.token;
    out["channel"] = p.channel;
  }
  return json(200, out);
}

// Serves both the form and its submission. An empty decided means the pairing is still open and
// the buttons are shown; otherwise the page states the outcome.
Reply Service::approvePage(const Request& req, const std::string& code) {
  std::string decided;
  {
    std::lock_guard lk(mu_);
    auto it = pairings_.find(code);
    if (it == pairings_.end()) {
      Reply r = html("<!doctype html><title>Unknown code</title><p>Unknown pairing code.</p>");
      r.status = 404;
      return r;
    }
    Pairing& p = it->second;
    if (p.status == "pending" && std::chrono::steady_clock::now() > p.expires) p.status = "expired";
    if (req.method == "POST") {
      auto form = parseForm(req.body);
      // A second submission changes nothing and just shows the earlier outcome, so one pairing
      // yields at most one token.
      if (p.status != "pending") {
        decided = p.status;
      } else if (form["decision"] == "approve") {
        // 32 random bytes become 64 hex digits. A failure here returns before the pairing is
        // touched, leaving it pending.
        auto tok = core::randomHex(32);
        if (!tok) return errorReply(500, tok.error().text());
        p.token = *tok;
        p.channel = form["channel"].empty() ? "devchannel" : form["channel"];
        p.status = "approved";
        // From here on hook accepts the token, since both use tokens_ under mu_.
        tokens_.insert(p.token);
        persistTokens();
        decided = p.status;
      } else if (form["decision"] == "deny") {
        p.status = "denied";
        decided = p.status;
      } else {
        return errorReply(400, "decision must be approve or deny");
      }
    } else if (req.method == "GET") {
      decided = p.status == "pending" ? "" : p.status;
    } else {
      return errorReply(405, "method not allowed");
    }
  }
  std::string c = escapeHtml(code);
  // Doubled braces are literal braces to fmt; {0} is the escaped code, used twice.
  std::string page = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Pair companion {0}</title>"
      "<style>body{{font-family:sans-serif;max-width:32em;margin:3em auto}}"
      ".code{{font-size:2em;letter-spacing:.1em;font-weight:bold}}"
      "button{{font-size:1.1em;margin-right:1em;padding:.4em 1.2em}}</style></head><body>\n"
      "<h1>Connect a companion</h1>\n<p>A companion asks to connect to your account. Check that "
      "it shows this code:</p>\n<p class=\"code\" id=\"code\">{0}</p>\n",
      c);
  if (decided.empty()) {
    page += fmt::format(
        "<form method=\"post\" action=\"/companion/approve/{0}\">\n"
        "<p><label>Channel <input name=\"channel\" value=\"devchannel\"></label></p>\n"
        "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">Approve"
        "</button>\n<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny"
        "</button>\n</form>\n",
        c);
  } else {
    page += fmt::format("<p id=\"result\">This request is {}.</p>\n", escapeHtml(decided));
  }
  page += "</body></html>\n";
  return html(page);
}

}  // namespace devserver
