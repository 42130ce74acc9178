// The PUBG overview the server keeps for the player: the record, its JSON, and one fetch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace companion {

// How often the poller asks the server.
inline constexpr std::chrono::minutes kPubgPollEvery{2};
// What Recent answers before the first fetch of a (re)started poller has ended.
inline constexpr std::string_view kPubgLoading = "loading";

// The server's answer, passed to the UI as it came except for Problem.
struct PubgOverview {
  std::string Channel;
  bool PluginEnabled = false;
  std::string PlayerName;
  std::string AccountID;
  std::optional<std::string> CheckedAt;  // RFC 3339 as the server wrote it; absent: never
  std::string LastError;
  core::Json Matches;   // null, or an array of the server's match objects, each untouched
  std::string Problem;  // the last fetch's error, or "loading"

  core::Json toJson() const;
};

// Decodes one answer; keys the record does not know are ignored.
core::Result<PubgOverview> decodePubgOverview(std::string_view body);

// True for exactly 64 characters of 0-9 and a-f.
bool wellFormedHookToken(std::string_view token);

// GET <ServerURL>/hook/<HookToken>/pubg/recent (the URL joined as stored) within 15 seconds,
// reading at most 1 MiB. Without a server or a well-formed token nothing is sent.
core::Result<PubgOverview> fetchPubgOverview(const core::Context& ctx, const config::Config& cfg,
                                             core::http::Client& client);

}  // namespace companion
