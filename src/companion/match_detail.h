// What the page says about a decoded match beyond its summary: the note on a missing route, and
// the detail shown when a row of the match list is opened (placing, statistics, eliminations
// with their times and places, the route). The list keeps only summaries, so the detail is
// decoded again from the replay file, for as long as the file is there.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "replaydecode/decode.h"

namespace companion {

// The decode's warnings, with a route missing for want of a decompressor taken out as its reason:
// that is one fact about the set-up, said once by the page, not a fault of each match. The owner
// warning that only follows from it goes too.
struct RouteNotes {
  std::string routeMissing;           // why there is no route ("no decompressor configured: …")
  std::vector<std::string> warnings;  // the rest, as the decoder worded them
};
RouteNotes splitRouteWarnings(const std::vector<std::string>& warnings);

// The route is thinned to at most this many points: enough for a picture of a few hundred pixels.
inline constexpr size_t kDetailRoutePoints = 600;

// The detail of a decoded match:
//   replay_id, started_at, duration_ms, mode, placing {position, total_players}, stats (the
//   document's statistics), owner (account id, may be empty), players (the document's), elims (the
//   document's, each with "role": "kill", "knock" or "death" when it involves the owner), route
//   ([x, y] pairs in game units, in time order), landing ({x, y} or null), route_missing and
//   warnings as in splitRouteWarnings.
core::Json matchDetailJson(const replaydecode::DecodeResult& r);

// Decodes the replay at path again and answers its detail. A file that is gone fails with
// "replay file \"<path>\" is gone: the detail is read from the replay while it exists".
core::Result<core::Json> matchDetail(const std::string& path, const replaydecode::Options& opts);

}  // namespace companion
