/*
 * A route for a known account is built from the tracks of the replicated pawns. routeFromPawns
 * measures each long enough track against the account's eliminations, ranks the tracks and thins
 * the winner with downsample. The account must be passed in lower case, since replicated ids are
 * lower-cased before the comparison but the argument is not.
 */
#include "replaydecode/pawnroute.h"

#include <algorithm>

#include "core/strings.h"
#include "replaydecode/anchors.h"
#include "replaydecode/owner.h"

namespace replaydecode {

// The gap is measured from the last sample kept, not the previous one read, so the track must be
// in time order; the final sample may be dropped.
std::vector<fortnite::RouteSample> downsample(const std::vector<fortnite::RouteSample>& track) {
  std::vector<fortnite::RouteSample> out;
  for (const auto& s : track) {
    if (out.empty() || s.T >= out.back().T + kThinningS) out.push_back(s);
  }
  return out;
}

PawnRoute routeFromPawns(ActorPass* pass, const std::string& account,
                         const std::vector<fortnite::Elim>& elims) {
  PawnRoute r;
  if (pass == nullptr || account.empty()) return r;
  std::vector<Anchor> anchors = anchorsOf(elims, account);
  const bool replicated =
      std::any_of(pass->account.begin(), pass->account.end(),
                  [&](const auto& kv) { return lowerASCII(kv.second) == account; });
  // Without a replicated id, fewer anchors than this could never satisfy the choice at the end, so
  // no track is examined.
  if (anchors.size() < static_cast<size_t>(kMinOwnerAnchors) && !replicated) return r;

  for (auto& [id, track] : pass->tracks) {
    if (track.size() < static_cast<size_t>(kMinPawnTrackSamples)) continue;
    sortByTime(track);
    TrackCandidate c;
    c.ActorGUID = id;
    c.Samples = static_cast<int>(track.size());
    c.FirstT = track.front().T;
    c.LastT = track.back().T;
    // A pawn whose player state replicated its account id belongs to that account alone: its
    // track may lie beside another player's eliminations, but its identity is in the stream.
    if (auto own = pass->account.find(id); own != pass->account.end())
      c.ReplicatedAccount = lowerASCII(own->second);
    for (const auto& a : anchors) {
      double d = nearestM(a, track, kAnchorWindowS);
      if (d <= kStrongM) {
        ++c.Strong;
        c.WorstM = std::max(c.WorstM, d);
      }
    }
    // One strong anchor is enough to label an eligible track with the account, but not to choose
    // it as the route.
    if (c.eligibleFor(account) && (c.Strong > 0 || c.ReplicatedAccount == account))
      c.AccountID = account;
    r.tracks.push_back(std::move(c));
  }
  // A replicated id outranks closeness, so such a pawn leads even with no strong anchors; the
  // longer time span settles equal counts.
  std::stable_sort(r.tracks.begin(), r.tracks.end(),
                   [&](const TrackCandidate& a, const TrackCandidate& b) {
                     const bool aOwn = a.ReplicatedAccount == account;
                     const bool bOwn = b.ReplicatedAccount == account;
                     if (aOwn != bOwn) return aOwn;
                     if (a.eligibleFor(account) != b.eligibleFor(account))
                       return a.eligibleFor(account);
                     if (a.Strong != b.Strong) return a.Strong > b.Strong;
                     return a.Span() > b.Span();
                   });
  if (!r.tracks.empty()) {
    const auto& best = r.tracks.front();
    const bool own = best.ReplicatedAccount == account;
    // Testing the front track is enough: by the sort order, if it fails, every track behind it
    // fails too.
    if (own || (best.eligibleFor(account) && best.Strong >= kMinOwnerAnchors)) {
      r.account = account;
      r.strong = best.Strong;
      r.worstM = best.WorstM;
      r.route = downsample(pass->tracks.at(best.ActorGUID));
    }
  }
  return r;
}

}  // namespace replaydecode
