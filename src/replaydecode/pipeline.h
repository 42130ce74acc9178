// The decode steps behind Decode, with route decoding passed in so that tests can give the
// pipeline hand-made routes and actor passes.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "replaydecode/route.h"

namespace replaydecode {

struct Events {
  std::vector<fortnite::Elim> elims;  // by time, replay order among equal times
  std::optional<fortnite::MatchStats> stats;
  std::optional<fortnite::Placing> placing;
  int failed = 0;
};

// Decodes the elimination, statistics and placing events of the walk.
Events decodeEvents(const replay::WalkResult& w);

// Builds the result of a walked replay.
DecodeResult assemble(const replay::WalkResult& w, std::span<const uint8_t> buf,
                      const Options& opts, const RouteSource& routes);

// Decode with the given route source.
core::Result<DecodeResult> decodeWith(std::span<const uint8_t> buf, const Options& opts,
                                      const RouteSource& routes);

}  // namespace replaydecode
