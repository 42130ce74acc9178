// The tracker hooks: match documents, speech batches and the PUBG overview.
#include <chrono>

#include "core/json.h"
#include "core/timefmt.h"
#include "devserver/replies.h"
#include "devserver/service.h"

namespace devserver {

namespace {

// Lines that start further ahead of the server's clock than this are dropped.
constexpr auto kClockSlack = std::chrono::minutes(5);

}  // namespace

// Splits rest at its first slash: "abc/fortnite/match" gives the token "abc" and the stream
// "/fortnite/match", slash included. The token is checked before the stream, so an unknown token
// gets 401 even on a path that does not exist, and a wrong method on a known stream gets 405.
Reply Service::hook(const Request& req, const std::string& rest) {
  auto slash = rest.find('/');
  if (slash == std::string::npos) return errorReply(404, "not found");
  std::string token = rest.substr(0, slash);
  std::string stream = rest.substr(slash);
  {
    // The lock covers just the lookup. match, speech and pubg lock mu_ themselves, so it has to be
    // released before they are called.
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

// Keeps the body as the bytes that arrived, not as re-serialized JSON. The checks run before the
// lock, so a refused document changes nothing.
Reply Service::match(const Request& req, const std::string&) {
  if (!isJson(req.contentType)) return errorReply(415, "want application/json");
  auto doc = core::parseJson(req.body);
  if (!doc || !doc->is_object()) return errorReply(400, "body is not a JSON object");
  std::string id = core::jsonText(*doc, "replay_id");
  if (id.empty()) return errorReply(422, "replay_id missing");
  std::lock_guard lk(mu_);
  // insert reports false for an id seen before. A repeat is still appended and persisted below;
  // just the status in the answer differs.
  bool duplicate = !matchIDs_.insert(id).second;
  matches_.push_back(req.body);
  // persist returns an error text, and an empty one means success.
  if (auto err = persist("matches", req.body); !err.empty())
    return errorReply(500, "store: " + err);
  return json(200, core::Json{{"status", duplicate ? "duplicate" : "stored"}, {"replay_id", id}});
}

// A malformed batch is refused as a whole, while a bad line inside a good batch is merely counted
// as dropped.
Reply Service::speech(const Request& req, const std::string&) {
  if (!isJson(req.contentType)) return errorReply(415, "want application/json");
  auto batch = core::parseJson(req.body);
  if (!batch || !batch->is_object() || !batch->contains("utterances") ||
      !(*batch)["utterances"].is_array())
    return errorReply(400, "body is not a speech batch");
  std::string session = core::jsonText(*batch, "session");
  if (session.empty()) return errorReply(400, "session missing");
  int64_t stored = 0, duplicate = 0, dropped = 0;
  // Read once, so the whole batch is measured against the same moment.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  for (const auto& u : (*batch)["utterances"]) {
    auto at = core::parseRFC3339(core::jsonText(u, "started_at"));
    int64_t seq = core::jsonInt(u, "seq");
    // With the clock at 10:00:00, a line starting at 10:05:00 is kept and one at 10:05:01 is
    // dropped. Sequence numbers start at 1. Dropped lines are not entered in seenLines_, so they
    // never count as duplicates later.
    if (!u.is_object() || !at || seq <= 0 || *at > now + kClockSlack) {
      ++dropped;
      continue;
    }
    // The key is session plus seq, so the same seq in another session is a new line. The first
    // arrival wins, also within one batch.
    if (!seenLines_.insert({session, seq}).second) {
      ++duplicate;
      continue;
    }
    ++stored;
    lines_.push_back({session, core::jsonText(u, "started_at"), core::jsonText(u, "body"), seq});
  }
  // The raw batch is kept even when none of its lines were stored.
  speech_.push_back(req.body);
  if (auto err = persist("speech", req.body); !err.empty()) return errorReply(500, "store: " + err);
  return json(200, core::Json{{"stored", stored}, {"duplicate", duplicate}, {"dropped", dropped}});
}

// A non-empty pubgAnswer_ is returned verbatim and replaces the sample built below.
Reply Service::pubg(const std::string&) {
  std::lock_guard lk(mu_);
  if (!pubgAnswer_.empty()) {
    Reply r;
    r.body = pubgAnswer_;
    return r;
  }
  auto now = std::chrono::system_clock::now();
  // Times count back from the request, so the sample stays recent: at 12:00, at(95) is 10:25.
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
  // The newer match, m2, is listed first.
  return json(200, core::Json{{"channel", "devchannel"},
                              {"plugin_enabled", true},
                              {"player_name", "DevPlayer"},
                              {"account_id", "account.dev0001"},
                              {"checked_at", at(2)},
                              {"matches", core::Json::array({m2, m1})}});
}

}  // namespace devserver
