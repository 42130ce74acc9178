// Inspection and control under /_dev/: what arrived, failure rules, published artifacts, and the
// overview page.
#include <fmt/format.h>

#include "core/json.h"
#include "devserver/replies.h"
#include "devserver/service.h"

namespace devserver {

namespace {

// Joins stored raw documents into one JSON array without touching their bytes.
std::string rawArray(const std::vector<std::string>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    // The documents go in unparsed, so one that is not valid JSON would make the whole array
    // invalid. Two documents {"a":1} and {"b":2} give [{"a":1},{"b":2}], and an empty list gives
    // [].
    if (i) out.push_back(',');
    out += docs[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Takes the rule unchecked, while the POST branch of dev() tests its values first. dev() already
// holds mu_ there and so appends to fail_ directly instead of calling this.
void Service::addFail(FailRule rule) {
  std::lock_guard lk(mu_);
  fail_.push_back(std::move(rule));
}

void Service::clearFail() {
  std::lock_guard lk(mu_);
  fail_.clear();
}

// Rules are tried in the order they were added and the first whose path is a prefix of the request
// path wins, so "/ext" also catches "/extra". It takes no lock itself although it may change
// fail_, so the caller must hold mu_.
std::optional<FailRule> Service::takeFail(const std::string& path) {
  for (auto it = fail_.begin(); it != fail_.end(); ++it) {
    if (!path.starts_with(it->path)) continue;
    // The copy comes first because erase() below destroys the stored rule. It carries the count
    // from before this use.
    FailRule r = *it;
    // A rule with times 2 drops to 1 on its first use and is erased on its second. A negative
    // count is never touched, so that rule stays until the list is cleared.
    if (it->times > 0 && --it->times == 0) fail_.erase(it);
    return r;
  }
  return std::nullopt;
}

// Paths are compared as bare names with no leading slash. The lock is held for the whole call, so
// each command sees and changes the state in one step. A known path with a method it does not
// handle falls through to the 404 at the end.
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
      // A body that does not parse yields an empty token, so it gets the same 400 as an empty one.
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
      // The default "/" is a prefix of every path with a leading slash, so a rule posted without a
      // path applies to all of those.
      r.path = core::jsonText(*j, "path", "/");
      r.status = static_cast<int>(core::jsonInt(*j, "status"));
      r.delay = std::chrono::milliseconds(core::jsonInt(*j, "delay_ms"));
      r.drop = core::jsonBool(*j, "drop");
      r.times = static_cast<int>(core::jsonInt(*j, "times", -1));
      r.body = core::jsonText(*j, "body");
      // Status 0 is let through as a rule that sets no status; otherwise 100 to 599 is accepted,
      // so 99 and 600 are refused.
      if (r.status != 0 && (r.status < 100 || r.status > 599)) return errorReply(400, "bad status");
      // takeFail() counts down only positive values, so a stored 0 would last like a negative
      // count instead of meaning no use at all.
      if (r.times == 0)
        return errorReply(400, "times must be positive, or negative for until changed");
      fail_.push_back(r);
      return json(200, core::Json{{"ok", true}});
    }
    if (m == "GET") {
      core::Json arr = core::Json::array();
      // takeFail() decrements the stored rule, so times shows the uses left rather than the number
      // posted. The rule's body is not listed.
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
    // Recorded traffic and failure rules go, but tokens, the pubg answer, the manifest override
    // and the published extension survive a reset.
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
    // Parsing serves only as a check; the body is stored as received, keeping its formatting and
    // key order.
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
    // The version travels in the query because the body is the archive itself.
    auto v = parseForm(query)["version"];
    if (v.empty() || req.body.empty())
      return errorReply(400, "want ?version=V and the archive as body");
    // Both fields change under the lock that extension() copies them under, so a download cannot
    // pair a new version with an old archive.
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
  // Walks backwards so the last stored match is at the top.
  for (auto it = matches_.rbegin(); it != matches_.rend(); ++it) {
    auto j = core::parseJson(*it);
    // An unparsable document gets no row but still counts in the heading, which uses
    // matches_.size().
    if (!j) continue;
    // Stands in for a missing placing or stats object, so such a match still gets a row. It must
    // outlive the two references below, which may bind to it.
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
