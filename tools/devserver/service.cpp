/*
 * Each request enters through handle(), which splits the target, lets a failure rule replace or
 * delay the answer, passes the rest to route() and logs the outcome. The members behind these
 * steps are shared under the one mutex mu_: load(), handle() and the accessors lock it themselves,
 * while persist() and persistTokens() do not and count on a caller that holds it. load() must run
 * before the first persist(), because it moves the file counter past the numbers already on disk.
 * With an empty data folder the state lives in memory only.
 */
#include "devserver/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "devserver/replies.h"

// The service's state, its persistence and the routing of a request to its endpoint family:
// hooks.cpp (match, speech and PUBG hooks), pairing.cpp (pairing and its approval page),
// updates.cpp (release manifest), extension.cpp (extension manifest and archive), control.cpp
// (inspection, failure rules and the overview page).

namespace devserver {

Service::Service(Options opts) : opts_(std::move(opts)) {
  for (const auto& t : opts_.tokens) tokens_.insert(t);
  fail_ = opts_.fail;
}

void Service::setBaseUrl(std::string base) {
  std::lock_guard lk(mu_);
  base_ = std::move(base);
}

// Only a folder that cannot be created is reported; an unreadable tokens file, listing or entry is
// skipped. Call it once: a second call would append the same matches and batches again, though the
// sets would not grow.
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
      // Without a final newline nl is npos, so substr takes the rest and the loop ends below.
      // "a\n\nb" gives a and b; the blank line is skipped.
      std::string line(rest.substr(0, nl));
      if (!line.empty()) tokens_.insert(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  auto loadFolder = [&](const char* sub, std::vector<std::string>& into) {
    auto entries = core::listDir(opts_.dataDir + "/" + sub,
                                 [](std::string_view n) { return n.ends_with(".json"); });
    if (!entries) return;
    for (const auto& e : *entries) {
      // Both folders share one counter. atoi reads the leading digits, so "000012.json" gives 12
      // and a name without a number gives 0. This comes before the type check so that even a
      // skipped entry's number is not used again.
      fileSeq_ = std::max(fileSeq_, std::atoi(e.name.c_str()));
      if (e.type != core::EntryType::Regular) continue;
      if (auto body = core::readFile(opts_.dataDir + "/" + sub + "/" + e.name))
        into.push_back(*body);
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
      // The first line with a given session and seq wins; a batch that repeats seq 3 of the same
      // session adds nothing.
      if (seenLines_.insert({session, l.seq}).second) lines_.push_back(l);
    }
  }
  return {};
}

// Returns the error text, or an empty string both on success and without a data folder. With
// fileSeq_ at 12 the next file is 000013.json; a failed write still uses up its number.
std::string Service::persist(const std::string& folder, const std::string& body) {
  if (opts_.dataDir.empty()) return {};
  std::string path = fmt::format("{}/{}/{:06}.json", opts_.dataDir, folder, ++fileSeq_);
  auto st = core::writeFileAtomic(path, body, 0644);
  return st ? std::string() : st.error().text();
}

// Rewrites the whole file from the set, so tokens given in the options are kept too. A failed
// write is ignored and the tokens then last only as long as the process.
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

Reply Service::handle(const Request& req) {
  std::string path = req.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    // The query has to be copied out before resize() cuts it off the path.
    query = path.substr(q + 1);
    path.resize(q);
  }
  Reply reply;
  std::optional<FailRule> rule;
  // The inspection endpoints and the overview page always answer.
  if (!path.starts_with("/_dev/") && path != "/") {
    // The lock ends with this block because endpoints such as latest() lock mu_ themselves, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lk(mu_);
    rule = takeFail(path);
  }
  // A rule with neither a status nor drop leaves the normal answer in place and only adds its
  // delay, which is noted in the reply and not waited for here.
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

// The order of the tests matters: the pair and approve paths must come before "/companion/", which
// would take them for artifact names. Each substr() number is the length of its prefix, so
// "/companion/latest.json" cut at 11 leaves "latest.json".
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

}  // namespace devserver
