// Diagnostic JSON forms of the container and event records, for inspection tools. Keys and
// orders follow the records; key material and payload bytes are never included.
#pragma once

#include "core/json.h"
#include "replay/events.h"
#include "replay/walk.h"

namespace replay {

core::Json toJson(const Header& h);
core::Json toJson(const Event& e);
core::Json toJson(const Chunk& c);
core::Json toJson(const WalkResult& w);
core::Json toJson(const Vec& v);
core::Json toJson(const PlayerID& id);
core::Json toJson(const PlayerElim& e);
core::Json toJson(const MatchStats& s);
core::Json toJson(const MatchTeamStats& t);

}  // namespace replay
