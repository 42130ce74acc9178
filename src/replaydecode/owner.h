// Who recorded the replay: accounts whose elimination positions lie on the owner's route.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "fortnite/matchdoc.h"
#include "replaydecode/decode.h"

namespace replaydecode {

struct Ranking {
  std::string Picked;  // empty: nobody
  int Strong = 0;
  double WorstM = 0;
  std::vector<Candidate> Candidates;  // sorted, qualified first
};

// Ranks every account with anchors against the route; statsElims (the owner's elimination count
// from the statistics) breaks ties between equally strong qualified candidates.
Ranking rankOwners(const std::vector<fortnite::RouteSample>& route,
                   const std::vector<fortnite::Elim>& elims, int statsElims);

// Final eliminations per killer: knock-downs and self-eliminations do not count.
std::unordered_map<std::string, int> killTally(const std::vector<fortnite::Elim>& elims);

struct OwnerID {
  std::string ID;  // empty: no owner
  bool Measured = false;
  int Anchors = 0;
  double WorstM = 0;
  std::vector<Candidate> Candidates;
};

// The route's best candidate when there is one, else the configured account (lower-cased,
// unconfirmed), else nobody.
OwnerID identifyOwner(const std::vector<fortnite::RouteSample>& route,
                      const std::vector<fortnite::Elim>& elims, int statsElims,
                      const std::string& accountID);

std::string lowerASCII(std::string s);

}  // namespace replaydecode
