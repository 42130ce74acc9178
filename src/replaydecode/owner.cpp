/*
 * Elimination positions are compared with the route to find the account that travelled it.
 * rankOwners scores each account by how many of its anchors the route covers and how many lie
 * close, sorts the candidates and picks at most one. killTally is consulted when the leaders tie,
 * and identifyOwner falls back to the configured account when the route picks nobody.
 */
#include "replaydecode/owner.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "replaydecode/anchors.h"

namespace replaydecode {

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Killers without a counted elimination are absent rather than zero, so callers look them up with
// find.
std::unordered_map<std::string, int> killTally(const std::vector<fortnite::Elim>& elims) {
  std::unordered_map<std::string, int> tally;
  for (const auto& e : elims)
    if (!e.Killer.empty() && e.Killer != e.Victim && !e.Knocked) ++tally[e.Killer];
  return tally;
}

Ranking rankOwners(const std::vector<fortnite::RouteSample>& route,
                   const std::vector<fortnite::Elim>& elims, int statsElims) {
  Ranking r;
  if (route.empty()) return r;

  for (const auto& [id, anchors] : anchorsByAccount(elims)) {
    Candidate c;
    c.AccountID = id;
    c.Anchors = static_cast<int>(anchors.size());
    for (const auto& a : anchors) {
      double d = nearestM(a, route, kAnchorWindowS);
      // An anchor with no route sample in its time window counts neither for nor against the
      // account.
      if (!std::isfinite(d)) continue;
      ++c.Covered;
      if (d <= kStrongM) {
        ++c.Strong;
        // WorstM covers strong anchors alone, so it never exceeds kStrongM; the others show up as
        // Covered minus Strong.
        c.WorstM = std::max(c.WorstM, d);
      }
    }
    // At least half of the covered anchors must be strong: 2 of 5 fails because 4 < 5, while 2 of
    // 4 qualifies.
    if (c.Covered == 0)
      c.Reason = "route covers none of its positions";
    else if (c.Strong < kMinOwnerAnchors)
      c.Reason = fmt::format("only {} position(s) on the route", c.Strong);
    else if (c.Strong * 2 < c.Covered)
      c.Reason = fmt::format("{} of {} positions off the route", c.Covered - c.Strong, c.Covered);
    else
      c.Qualified = true;
    r.Candidates.push_back(std::move(c));
  }
  // Qualified candidates must come first: the code below takes cs[0] as the best and stops at the
  // first unqualified entry.
  std::stable_sort(r.Candidates.begin(), r.Candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.Qualified != b.Qualified) return a.Qualified;
                     if (a.Strong != b.Strong) return a.Strong > b.Strong;
                     return a.WorstM < b.WorstM;
                   });

  auto& cs = r.Candidates;
  size_t qualified = static_cast<size_t>(
      std::count_if(cs.begin(), cs.end(), [](const Candidate& c) { return c.Qualified; }));
  const Candidate* pick = nullptr;
  if (qualified > 0) {
    // With two strong anchors each and tallies of 3 for a and 2 for b, a statistics count of 2
    // picks b even if a sorts first; a count of 7 matches neither and leaves cs[0].
    if (statsElims > 0 && qualified >= 2 && cs[0].Strong == cs[1].Strong) {
      auto tally = killTally(elims);
      for (const auto& c : cs) {
        if (!c.Qualified) break;
        if (auto it = tally.find(c.AccountID); it != tally.end() && it->second == statsElims) {
          pick = &c;
          break;
        }
      }
    }
    if (pick == nullptr) pick = &cs[0];
  } else {
    // A lone account seen once, exactly on the route, is the best there is.
    Candidate* single = nullptr;
    int singles = 0;
    for (auto& c : cs) {
      if (c.Anchors == 1 && c.Strong == 1) {
        ++singles;
        single = &c;
      }
    }
    // Two such accounts would be equally plausible, so then nobody is picked. The chosen one is
    // marked qualified in place without sorting again, so it need not be at the front.
    if (singles == 1) {
      single->Qualified = true;
      single->Reason.clear();
      pick = single;
    }
  }
  if (pick != nullptr) {
    r.Picked = pick->AccountID;
    r.Strong = pick->Strong;
    r.WorstM = pick->WorstM;
  }
  return r;
}

OwnerID identifyOwner(const std::vector<fortnite::RouteSample>& route,
                      const std::vector<fortnite::Elim>& elims, int statsElims,
                      const std::string& accountID) {
  OwnerID o;
  if (!route.empty()) {
    Ranking r = rankOwners(route, elims, statsElims);
    // Moved out before the pick is checked, so the candidates and their reasons are reported even
    // when nobody matches.
    o.Candidates = std::move(r.Candidates);
    if (!r.Picked.empty()) {
      o.ID = r.Picked;
      o.Measured = true;
      o.Anchors = r.Strong;
      o.WorstM = r.WorstM;
      return o;
    }
  }
  if (!accountID.empty()) o.ID = lowerASCII(accountID);
  return o;
}

}  // namespace replaydecode
