/*
 * Groups elimination positions by account and measures how far one such position lies from a
 * movement track. anchorsOf searches the grouping that anchorsByAccount builds, so both give an
 * account the same anchors. Nothing is kept between calls.
 */
#include "replaydecode/anchors.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace replaydecode {

AccountAnchors anchorsByAccount(const std::vector<fortnite::Elim>& elims) {
  AccountAnchors out;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](const std::string& id, const fortnite::Vec3& pos, double t) {
    // The map stores indices into out rather than pointers, because growing the vector may move
    // its entries.
    auto [it, fresh] = index.try_emplace(id, out.size());
    if (fresh) out.emplace_back(id, std::vector<Anchor>{});
    out[it->second].second.push_back(Anchor{t, pos});
  };
  for (const auto& e : elims) {
    double t = e.TimeMS / 1000.0;
    if (!e.Killer.empty() && e.KillerPos) add(e.Killer, *e.KillerPos, t);
    if (!e.Victim.empty() && e.VictimPos) add(e.Victim, *e.VictimPos, t);
  }
  return out;
}

std::vector<Anchor> anchorsOf(const std::vector<fortnite::Elim>& elims, const std::string& id) {
  for (auto& [account, anchors] : anchorsByAccount(elims))
    if (account == id) return anchors;
  return {};
}

double nearestM(const Anchor& a, const std::vector<fortnite::RouteSample>& track, double windowS) {
  double best = std::numeric_limits<double>::infinity();
  for (const auto& s : track) {
    if (std::abs(s.T - a.T) > windowS) continue;
    double dx = s.X - a.Pos.X, dy = s.Y - a.Pos.Y, dz = s.Z - a.Pos.Z;
    // Coordinates are centimetres, so an offset of (300, 400, 0) gives 500 / 100 = 5 m.
    double d = std::sqrt(dx * dx + dy * dy + dz * dz) / 100;
    if (d < best) best = d;
  }
  return best;
}

}  // namespace replaydecode
