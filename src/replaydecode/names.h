// Display names from the actor pass, tied to the accounts whose eliminations lie on the named
// pawns' tracks.
#pragma once

#include <vector>

#include "fortnite/matchdoc.h"
#include "replaydecode/stream.h"

namespace replaydecode {

inline constexpr int kMinNamingSamples = 3;
inline constexpr double kNamingWindowS = 3;
inline constexpr double kNamingM = 10;

struct Names {
  int resolved = 0;
  std::vector<NameJoin> joins;
};

// Ties the pawns' names to the accounts whose eliminations lie on their tracks, updating the
// document's players and owner. Sorts the pass's tracks by time in place.
Names resolveNames(ActorPass* pass, fortnite::MatchDoc& doc);

}  // namespace replaydecode
