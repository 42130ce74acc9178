/*
 * Fetches a player's PUBG overview from the paired server and turns it into a record and back into
 * JSON. fetchPubgOverview refuses to send without a server and a well-formed token, then hands a
 * 200 answer to decodePubgOverview, which checks the type of each known key. Errors that could
 * quote the token are masked on the way out.
 */
#include "companion/pubg.h"

#include "core/timefmt.h"
#include "serverapi/serverapi.h"

namespace companion {

// checked_at, last_error and problem are left out when unset; the other keys are written even when
// empty, so matches can be null.
core::Json PubgOverview::toJson() const {
  core::Json j = core::Json::object();
  j["channel"] = Channel;
  j["plugin_enabled"] = PluginEnabled;
  j["player_name"] = PlayerName;
  j["account_id"] = AccountID;
  if (CheckedAt) j["checked_at"] = *CheckedAt;
  if (!LastError.empty()) j["last_error"] = LastError;
  j["matches"] = Matches;
  if (!Problem.empty()) j["problem"] = Problem;
  return j;
}

namespace {

// A missing or null key leaves into as it was; another type is an error.
core::Status text(const core::Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return core::failf("pubg overview: {} is a {}, want a string", key, it->type_name());
  into = it->get<std::string>();
  return {};
}

}  // namespace

core::Result<PubgOverview> decodePubgOverview(std::string_view body) {
  auto j = core::parseJson(body);
  if (!j) return core::fail(core::wrapf(j.error(), "pubg overview"));
  PubgOverview o;
  // A bare null counts as an answer with nothing in it and gives the defaults.
  if (j->is_null()) return o;
  if (!j->is_object())
    return core::failf("pubg overview: the answer is a {}, want an object", j->type_name());
  for (auto [key, into] :
       {std::pair{"channel", &o.Channel}, std::pair{"player_name", &o.PlayerName},
        std::pair{"account_id", &o.AccountID}, std::pair{"last_error", &o.LastError},
        std::pair{"problem", &o.Problem}})
    if (auto s = text(*j, key, *into); !s) return core::fail(s.error());
  if (auto it = j->find("plugin_enabled"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean())
      return core::failf("pubg overview: plugin_enabled is a {}, want a boolean", it->type_name());
    o.PluginEnabled = it->get<bool>();
  }
  if (auto it = j->find("checked_at"); it != j->end() && !it->is_null()) {
    if (!it->is_string())
      return core::failf("pubg overview: checked_at is a {}, want a time", it->type_name());
    // Parsed only to check it. The text itself is kept, so an offset such as +02:00 survives.
    auto t = core::parseRFC3339(it->get<std::string>());
    if (!t) return core::fail(t.error().wrap("pubg overview: checked_at"));
    o.CheckedAt = it->get<std::string>();
  }
  if (auto it = j->find("matches"); it != j->end() && !it->is_null()) {
    if (!it->is_array())
      return core::failf("pubg overview: matches is a {}, want an array", it->type_name());
    // Copied whole; the elements are not checked.
    o.Matches = *it;
  }
  return o;
}

bool wellFormedHookToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

core::Result<PubgOverview> fetchPubgOverview(const core::Context& ctx, const config::Config& cfg,
                                             core::http::Client& client) {
  // Checking first also means the token needs no escaping in the path, as it can hold only 0-9 and
  // a-f.
  if (cfg.ServerURL.empty() || !wellFormedHookToken(cfg.HookToken))
    return core::fail("not paired with a server yet");
  std::string url = cfg.ServerURL + "/hook/" + cfg.HookToken + "/pubg/recent";
  auto resp = serverapi::Get(client, ctx, std::move(url), serverapi::kPubgTimeout,
                             serverapi::kJSONMax, {cfg.HookToken});
  if (!resp) return core::fail(resp.error());
  // Stricter than a 2xx check: a 204 is an error here.
  if (resp->status != 200) return core::failf("server answered {}", resp->status);
  auto o = decodePubgOverview(resp->body);
  // A decoding error may quote the answer, which may contain the token.
  if (!o) return core::fail(core::Error(serverapi::Mask(o.error().text(), {cfg.HookToken})));
  return o;
}

}  // namespace companion
