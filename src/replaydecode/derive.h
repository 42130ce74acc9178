// Document members derived from the decoded events and the route: elims, players, landing, mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fortnite/matchdoc.h"
#include "replay/events.h"

namespace replaydecode {

// An elimination event as the document holds it. Zero vectors, and positions that are not finite
// numbers, are left out.
fortnite::Elim convertElim(const replay::PlayerElim& e);

// Every distinct non-empty killer or victim id, sorted byte-wise.
std::vector<fortnite::PlayerRef> collectPlayers(const std::vector<fortnite::Elim>& elims);

// The index of the route sample where the owner first stood on the ground after the drop.
std::optional<size_t> landing(const std::vector<fortnite::RouteSample>& route);

// "battle_royale", "blitz" or empty, from the route's peak height or else the lobby size.
std::string detectMode(const std::vector<fortnite::RouteSample>& route, int totalPlayers);

}  // namespace replaydecode
