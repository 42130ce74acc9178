// Anchors: known positions of one account at one moment (its eliminations as killer or victim),
// and their distance to a movement track.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fortnite/matchdoc.h"

namespace replaydecode {

struct Anchor {
  double T = 0;  // seconds
  fortnite::Vec3 Pos;
};

// Accounts in order of first appearance, each with its anchors in elim order.
using AccountAnchors = std::vector<std::pair<std::string, std::vector<Anchor>>>;

AccountAnchors anchorsByAccount(const std::vector<fortnite::Elim>& elims);
// The anchors of one account (empty when it has none).
std::vector<Anchor> anchorsOf(const std::vector<fortnite::Elim>& elims, const std::string& id);

// Smallest distance in metres from the anchor to a sample of the track whose time lies within
// windowS seconds of the anchor's; infinite when there is none.
double nearestM(const Anchor& a, const std::vector<fortnite::RouteSample>& track, double windowS);

inline constexpr double kAnchorWindowS = 2;
inline constexpr double kStrongM = 6;
inline constexpr int kMinOwnerAnchors = 2;

}  // namespace replaydecode
