// The pawn route: the configured account's own pawn track, when the stream holds no external
// route for the replay's owner.
#pragma once

#include <string>
#include <vector>

#include "fortnite/matchdoc.h"
#include "replaydecode/stream.h"

namespace replaydecode {

inline constexpr int kMinPawnTrackSamples = 20;
inline constexpr double kThinningS = 0.5;

struct PawnRoute {
  std::vector<fortnite::RouteSample> route;  // thinned
  std::string account;                       // empty: no track chosen
  int strong = 0;
  std::vector<TrackCandidate> tracks;  // sorted, strongest first
  double worstM = 0;
};

// The pawn track of the configured account: the one its eliminations lie on. Sorts the pass's
// tracks by time in place.
PawnRoute routeFromPawns(ActorPass* pass, const std::string& account,
                         const std::vector<fortnite::Elim>& elims);

// First sample, then every sample at least kThinningS after the last one kept.
std::vector<fortnite::RouteSample> downsample(const std::vector<fortnite::RouteSample>& track);

}  // namespace replaydecode
