#include "devserver/service.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace devserver {

namespace fs = std::filesystem;

namespace {

constexpr auto kPairingLife = std::chrono::minutes(10);
// Lines that start further ahead of the server's clock than this are dropped.
constexpr auto kClockSlack = std::chrono::minutes(5);

Reply json(int status, const core::Json& j) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply errorReply(int status, std::string_view text) {
  return json(status, core::Json{{"error", std::string(text)}});
}

Reply html(std::string body) {
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query or form value ('+' is a space, %XX a byte).
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view kv = s.substr(0, amp);
    auto eq = kv.find('=');
    if (!kv.empty())
      out[unescape(kv.substr(0, eq))] =
          eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

bool isJson(const std::string& contentType) {
  auto semi = contentType.find(';');
  std::string t = contentType.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "application/json";
}

// A pairing code people can read aloud: no 0/O, 1/I/L.
std::string newCode() {
  static const char* alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  auto bytes = core::randomBytes(8).value_or(std::string(8, '\0'));
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(alphabet[static_cast<unsigned char>(bytes[i]) % 31]);
  }
  return code;
}

bool plainFileName(std::string_view n) {
  return !n.empty() && n[0] != '.' && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

std::string readOr(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : std::string();
}

// Joins stored raw documents into one JSON array without touching their bytes.
std::string rawArray(const std::vector<std::string>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out.push_back(',');
    out += docs[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

Service::Service(Options opts) : opts_(std::move(opts)) {
  for (const auto& t : opts_.tokens) tokens_.insert(t);
  fail_ = opts_.fail;
}

void Service::setBaseUrl(std::string base) {
  std::lock_guard lk(mu_);
  base_ = std::move(base);
}

core::Status Service::load() {
  std::lock_guard lk(mu_);
  if (opts_.dataDir.empty()) return {};
  for (const char* sub : {"matches", "speech"}) {
    if (auto st = core::makeDirs(opts_.dataDir + "/" + sub, 0755); !st) return st;
  }
  if (auto t = core::readFile(opts_.dataDir + "/tokens.txt")) {
    std::string_view rest = *t;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string line(rest.substr(0, nl));
      if (!line.empty()) tokens_.insert(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  auto loadFolder = [&](const char* sub, std::vector<std::string>& into) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(opts_.dataDir + "/" + sub, ec))
      if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto body = core::readFile(opts_.dataDir + "/" + sub + "/" + n)) into.push_back(*body);
      fileSeq_ = std::max(fileSeq_, std::atoi(n.c_str()));
    }
  };
  loadFolder("matches", matches_);
  for (const auto& m : matches_)
    if (auto j = core::parseJson(m)) matchIDs_.insert(core::jsonText(*j, "replay_id"));
  loadFolder("speech", speech_);
  for (const auto& b : speech_) {
    auto j = core::parseJson(b);
    if (!j || !j->contains("utterances") || !(*j)["utterances"].is_array()) continue;
    std::string session = core::jsonText(*j, "session");
    for (const auto& u : (*j)["utterances"]) {
      Line l{session, core::jsonText(u, "started_at"), core::jsonText(u, "body"),
             core::jsonInt(u, "seq")};
      if (seenLines_.insert({session, l.seq}).second) lines_.push_back(l);
    }
  }
  return {};
}

std::string Service::persist(const std::string& folder, const std::string& body) {
  if (opts_.dataDir.empty()) return {};
  std::string path = fmt::format("{}/{}/{:06}.json", opts_.dataDir, folder, ++fileSeq_);
  auto st = core::writeFileAtomic(path, body, 0644);
  return st ? std::string() : st.error().text();
}

void Service::persistTokens() {
  if (opts_.dataDir.empty()) return;
  std::string text;
  for (const auto& t : tokens_) text += t + "\n";
  (void)core::writeFileAtomic(opts_.dataDir + "/tokens.txt", text, 0600);
}

std::vector<std::string> Service::matches() const {
  std::lock_guard lk(mu_);
  return matches_;
}

std::vector<std::string> Service::speechBatches() const {
  std::lock_guard lk(mu_);
  return speech_;
}

void Service::addToken(const std::string& token) {
  std::lock_guard lk(mu_);
  tokens_.insert(token);
  persistTokens();
}

void Service::addFail(FailRule rule) {
  std::lock_guard lk(mu_);
  fail_.push_back(std::move(rule));
}

void Service::clearFail() {
  std::lock_guard lk(mu_);
  fail_.clear();
}

std::optional<FailRule> Service::takeFail(const std::string& path) {
  for (auto it = fail_.begin(); it != fail_.end(); ++it) {
    if (!path.starts_with(it->path)) continue;
    FailRule r = *it;
    if (it->times > 0 && --it->times == 0) fail_.erase(it);
    return r;
  }
  return std::nullopt;
}

Reply Service::handle(const Request& req) {
  std::string path = req.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  Reply reply;
  std::optional<FailRule> rule;
  // The inspection endpoints and the overview page always answer.
  if (!path.starts_with("/_dev/") && path != "/") {
    std::lock_guard lk(mu_);
    rule = takeFail(path);
  }
  if (rule && (rule->status > 0 || rule->drop)) {
    reply = rule->status > 0 ? errorReply(rule->status, "injected failure") : Reply{};
    if (!rule->body.empty()) reply.body = rule->body;
    reply.drop = rule->drop;
  } else {
    reply = route(req, path, query);
  }
  if (rule) reply.delay = rule->delay;
  std::lock_guard lk(mu_);
  if (!path.starts_with("/_dev/"))
    log_.push_back({req.method, path, reply.drop ? 0 : reply.status, req.body.size()});
  return reply;
}

Reply Service::route(const Request& req, const std::string& path, const std::string& query) {
  const std::string& m = req.method;
  if (path.starts_with("/hook/")) return hook(req, path.substr(6));
  if (path == "/companion/pair") {
    if (m != "POST") return errorReply(405, "method not allowed");
    return pairStart(req);
  }
  if (path.starts_with("/companion/pair/")) {
    if (m != "GET") return errorReply(405, "method not allowed");
    return pairPoll(path.substr(16), query);
  }
  if (path.starts_with("/companion/approve/")) return approvePage(req, path.substr(19));
  if (path.starts_with("/companion/")) {
    if (m != "GET") return errorReply(405, "method not allowed");
    return latest(path.substr(11));
  }
  if (path.starts_with("/ext/")) {
    if (m != "GET") return errorReply(405, "method not allowed");
    return extension(path.substr(5));
  }
  if (path.starts_with("/_dev/")) return dev(req, path.substr(6), query);
  if (path == "/" && m == "GET") return overview();
  return errorReply(404, "not found");
}

Reply Service::hook(const Request& req, const std::string& rest) {
  auto slash = rest.find('/');
  if (slash == std::string::npos) return errorReply(404, "not found");
  std::string token = rest.substr(0, slash);
  std::string stream = rest.substr(slash);
  {
    std::lock_guard lk(mu_);
    if (!tokens_.contains(token)) return errorReply(401, "unknown tracker token");
  }
  if (stream == "/fortnite/match") {
    if (req.method != "POST") return errorReply(405, "method not allowed");
    return match(req, token);
  }
  if (stream == "/speech") {
    if (req.method != "POST") return errorReply(405, "method not allowed");
    return speech(req, token);
  }
  if (stream == "/pubg/recent") {
    if (req.method != "GET") return errorReply(405, "method not allowed");
    return pubg(token);
  }
  return errorReply(404, "not found");
}

Reply Service::match(const Request& req, const std::string&) {
  if (!isJson(req.contentType)) return errorReply(415, "want application/json");
  auto doc = core::parseJson(req.body);
  if (!doc || !doc->is_object()) return errorReply(400, "body is not a JSON object");
  std::string id = core::jsonText(*doc, "replay_id");
  if (id.empty()) return errorReply(422, "replay_id missing");
  std::lock_guard lk(mu_);
  bool duplicate = !matchIDs_.insert(id).second;
  matches_.push_back(req.body);
  if (auto err = persist("matches", req.body); !err.empty())
    return errorReply(500, "store: " + err);
  return json(200, core::Json{{"status", duplicate ? "duplicate" : "stored"}, {"replay_id", id}});
}

Reply Service::speech(const Request& req, const std::string&) {
  if (!isJson(req.contentType)) return errorReply(415, "want application/json");
  auto batch = core::parseJson(req.body);
  if (!batch || !batch->is_object() || !batch->contains("utterances") ||
      !(*batch)["utterances"].is_array())
    return errorReply(400, "body is not a speech batch");
  std::string session = core::jsonText(*batch, "session");
  if (session.empty()) return errorReply(400, "session missing");
  int64_t stored = 0, duplicate = 0, dropped = 0;
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  for (const auto& u : (*batch)["utterances"]) {
    auto at = core::parseRFC3339(core::jsonText(u, "started_at"));
    int64_t seq = core::jsonInt(u, "seq");
    if (!u.is_object() || !at || seq <= 0 || *at > now + kClockSlack) {
      ++dropped;
      continue;
    }
    if (!seenLines_.insert({session, seq}).second) {
      ++duplicate;
      continue;
    }
    ++stored;
    lines_.push_back({session, core::jsonText(u, "started_at"), core::jsonText(u, "body"), seq});
  }
  speech_.push_back(req.body);
  if (auto err = persist("speech", req.body); !err.empty()) return errorReply(500, "store: " + err);
  return json(200, core::Json{{"stored", stored}, {"duplicate", duplicate}, {"dropped", dropped}});
}

Reply Service::pubg(const std::string&) {
  std::lock_guard lk(mu_);
  if (!pubgAnswer_.empty()) {
    Reply r;
    r.body = pubgAnswer_;
    return r;
  }
  auto now = std::chrono::system_clock::now();
  auto at = [&](int minutesAgo) {
    return core::formatRFC3339UTC(now - std::chrono::minutes(minutesAgo));
  };
  core::Json m1 = {{"started_at", at(95)},
                   {"map", "Erangel"},
                   {"match_type", "official"},
                   {"game_mode", "squad-fpp"},
                   {"place", 3},
                   {"total", 25},
                   {"kills", 4},
                   {"dbnos", 2},
                   {"damage", 412.5}};
  core::Json m2 = {{"started_at", at(50)}, {"map", "Miramar"}, {"match_type", "official"},
                   {"game_mode", "duo"},   {"place", 1},       {"total", 48},
                   {"kills", 7},           {"dbnos", 5},       {"damage", 803.25}};
  return json(200, core::Json{{"channel", "devchannel"},
                              {"plugin_enabled", true},
                              {"player_name", "DevPlayer"},
                              {"account_id", "account.dev0001"},
                              {"checked_at", at(2)},
                              {"matches", core::Json::array({m2, m1})}});
}

Reply Service::pairStart(const Request&) {
  std::lock_guard lk(mu_);
  Pairing p;
  p.code = newCode();
  while (pairings_.contains(p.code)) p.code = newCode();
  // Standard Base64 with padding on purpose: the secret always ends in "==" and often holds "+"
  // or "/", which the companion must escape in its poll.
  auto raw = core::randomBytes(25);
  if (!raw) return errorReply(500, raw.error().text());
  p.secret = core::base64Encode(*raw);
  p.expires = std::chrono::steady_clock::now() + kPairingLife;
  pairings_[p.code] = p;
  return json(200, core::Json{{"code", p.code},
                              {"secret", p.secret},
                              {"approve_url", base_ + "/companion/approve/" + p.code}});
}

Reply Service::pairPoll(const std::string& code, const std::string& query) {
  auto form = parseForm(query);
  std::lock_guard lk(mu_);
  auto it = pairings_.find(code);
  if (it == pairings_.end()) return errorReply(404, "unknown pairing code");
  Pairing& p = it->second;
  if (form["secret"] != p.secret) return errorReply(403, "wrong pairing secret");
  if (p.status == "pending" && std::chrono::steady_clock::now() > p.expires) p.status = "expired";
  core::Json out = {{"status", p.status}};
  if (p.status == "approved") {
    out["server_url"] = base_;
    out["token"] = p.token;
    out["channel"] = p.channel;
  }
  return json(200, out);
}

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
      if (p.status != "pending") {
        decided = p.status;
      } else if (form["decision"] == "approve") {
        auto tok = core::randomHex(32);
        if (!tok) return errorReply(500, tok.error().text());
        p.token = *tok;
        p.channel = form["channel"].empty() ? "devchannel" : form["channel"];
        p.status = "approved";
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

Reply Service::latest(const std::string& name) {
  std::string manifest;
  {
    std::lock_guard lk(mu_);
    manifest = manifestOverride_;
  }
  if (name == "latest.json") {
    if (manifest.empty() && !opts_.manifestPath.empty()) {
      auto body = core::readFile(opts_.manifestPath);
      if (!body) return errorReply(500, body.error().text());
      manifest = *body;
    }
    if (manifest.empty()) return errorReply(404, "no release published");
    Reply r;
    r.body = manifest;
    return r;
  }
  // Artifacts named relative to the manifest live beside its file.
  if (opts_.manifestPath.empty() || !plainFileName(name)) return errorReply(404, "not found");
  std::string dir = fs::path(opts_.manifestPath).parent_path().string();
  auto body = core::readFile((dir.empty() ? "." : dir) + "/" + name);
  if (!body) return errorReply(404, "not found");
  Reply r;
  r.contentType = "application/octet-stream";
  r.body = std::move(*body);
  return r;
}

Reply Service::extension(const std::string& name) {
  std::string version, archive;
  {
    std::lock_guard lk(mu_);
    version = extVersion_;
    archive = extArchive_;
  }
  if (archive.empty()) {
    if (opts_.extensionDir.empty()) return errorReply(404, "nothing published");
    auto mf = core::parseJson(readOr(opts_.extensionDir + "/manifest.json"));
    version = mf ? core::jsonText(*mf, "version") : "";
    if (version.empty()) return errorReply(500, "extension folder has no manifest version");
    if (name == "chrome.zip") {
      auto zipped = zipFolder(opts_.extensionDir);
      if (!zipped) return errorReply(500, zipped.error().text());
      archive = std::move(*zipped);
    }
  }
  if (name == "chrome.json")
    return json(
        200, core::Json{{"version", version},
                        {"url", base_ + "/ext/chrome.zip?v=" + core::http::queryEscape(version)}});
  if (name == "chrome.zip") {
    Reply r;
    r.contentType = "application/zip";
    r.body = std::move(archive);
    return r;
  }
  return errorReply(404, "not found");
}

Reply Service::dev(const Request& req, const std::string& path, const std::string& query) {
  const std::string& m = req.method;
  std::lock_guard lk(mu_);
  if (path == "matches" && m == "GET") {
    Reply r;
    r.body = rawArray(matches_);
    return r;
  }
  if (path == "speech" && m == "GET") {
    Reply r;
    r.body = rawArray(speech_);
    return r;
  }
  if (path == "requests" && m == "GET") {
    core::Json arr = core::Json::array();
    for (const auto& l : log_)
      arr.push_back(
          {{"method", l.method}, {"path", l.path}, {"status", l.status}, {"bytes", l.bytes}});
    return json(200, arr);
  }
  if (path == "tokens") {
    if (m == "POST") {
      auto j = core::parseJson(req.body);
      std::string t = j ? core::jsonText(*j, "token") : "";
      if (t.empty() || t.find('/') != std::string::npos)
        return errorReply(400, "want {\"token\":\"…\"}");
      tokens_.insert(t);
      persistTokens();
      return json(200, core::Json{{"ok", true}});
    }
    if (m == "GET")
      return json(200, core::Json(std::vector<std::string>(tokens_.begin(), tokens_.end())));
  }
  if (path == "fail") {
    if (m == "DELETE") {
      fail_.clear();
      return json(200, core::Json{{"ok", true}});
    }
    if (m == "POST") {
      auto j = core::parseJson(req.body);
      if (!j || !j->is_object()) return errorReply(400, "want a JSON object");
      FailRule r;
      r.path = core::jsonText(*j, "path", "/");
      r.status = static_cast<int>(core::jsonInt(*j, "status"));
      r.delay = std::chrono::milliseconds(core::jsonInt(*j, "delay_ms"));
      r.drop = core::jsonBool(*j, "drop");
      r.times = static_cast<int>(core::jsonInt(*j, "times", -1));
      r.body = core::jsonText(*j, "body");
      if (r.status != 0 && (r.status < 100 || r.status > 599)) return errorReply(400, "bad status");
      if (r.times == 0)
        return errorReply(400, "times must be positive, or negative for until changed");
      fail_.push_back(r);
      return json(200, core::Json{{"ok", true}});
    }
    if (m == "GET") {
      core::Json arr = core::Json::array();
      for (const auto& r : fail_)
        arr.push_back({{"path", r.path},
                       {"status", r.status},
                       {"delay_ms", r.delay.count()},
                       {"drop", r.drop},
                       {"times", r.times}});
      return json(200, arr);
    }
  }
  if (path == "reset" && m == "POST") {
    matches_.clear();
    matchIDs_.clear();
    speech_.clear();
    lines_.clear();
    seenLines_.clear();
    log_.clear();
    fail_.clear();
    return json(200, core::Json{{"ok", true}});
  }
  if (path == "pubg" && (m == "PUT" || m == "POST")) {
    auto j = core::parseJson(req.body);
    if (!j) return errorReply(400, "body is not JSON");
    pubgAnswer_ = req.body;
    return json(200, core::Json{{"ok", true}});
  }
  if (path == "manifest" && (m == "PUT" || m == "POST")) {
    manifestOverride_ = req.body;
    return json(200, core::Json{{"ok", true}});
  }
  if (path == "extension" && (m == "PUT" || m == "POST")) {
    auto v = parseForm(query)["version"];
    if (v.empty() || req.body.empty())
      return errorReply(400, "want ?version=V and the archive as body");
    extVersion_ = v;
    extArchive_ = req.body;
    return json(200, core::Json{{"ok", true}});
  }
  return errorReply(404, "not found");
}

Reply Service::overview() {
  std::lock_guard lk(mu_);
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>qorv-devserver</title>"
      "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}</style></head><body>\n"
      "<h1>qorv-devserver</h1>\n";
  page += fmt::format(
      "<h2>Matches ({})</h2>\n<table id=\"matches\"><tr><th>replay</th><th>started"
      "</th><th>mode</th><th>placing</th><th>kills</th><th>bytes</th></tr>\n",
      matches_.size());
  for (auto it = matches_.rbegin(); it != matches_.rend(); ++it) {
    auto j = core::parseJson(*it);
    if (!j) continue;
    const core::Json empty = core::Json::object();
    const core::Json& placing = j->contains("placing") ? (*j)["placing"] : empty;
    const core::Json& stats = j->contains("stats") ? (*j)["stats"] : empty;
    page += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escapeHtml(core::jsonText(*j, "replay_id")), escapeHtml(core::jsonText(*j, "started_at")),
        escapeHtml(core::jsonText(*j, "mode")), core::jsonInt(placing, "position"),
        core::jsonInt(stats, "eliminations"), it->size());
  }
  page += fmt::format(
      "</table>\n<h2>Speech lines ({})</h2>\n<table id=\"speech\"><tr><th>session"
      "</th><th>seq</th><th>started</th><th>text</th></tr>\n",
      lines_.size());
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    page += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                        escapeHtml(it->session), it->seq, escapeHtml(it->startedAt),
                        escapeHtml(it->body));
  page += "</table>\n</body></html>\n";
  return html(page);
}

}  // namespace devserver
