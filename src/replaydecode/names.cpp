/*
 * Each named pawn is given to the account whose elimination position comes nearest its track, and
 * the matches gather in a map keyed by account. That map then overwrites the document's players
 * and owner, and last a join is reported for the owner's eliminations so the match can be checked.
 * The owner's account id must already be in the document, because both the last lookup and the
 * joins start from it.
 */
#include "replaydecode/names.h"

#include <limits>
#include <map>

#include "core/strings.h"
#include "replaydecode/anchors.h"
#include "replaydecode/owner.h"

namespace replaydecode {

Names resolveNames(ActorPass* pass, fortnite::MatchDoc& doc) {
  Names out;
  if (pass == nullptr) return out;
  const AccountAnchors accounts = anchorsByAccount(doc.Elims);

  // The named pawns with tracks long enough to name an account.
  std::vector<uint32_t> named;
  // A pawn skipped here takes no part in the joins below either, and its track stays unsorted.
  for (auto& [id, track] : pass->tracks) {
    auto n = pass->name.find(id);
    if (n == pass->name.end() || n->second.empty()) continue;
    if (track.size() < static_cast<size_t>(kMinNamingSamples)) continue;
    sortByTime(track);
    named.push_back(id);
  }

  std::map<std::string, fortnite::PlayerRef> refs;
  for (uint32_t id : named) {
    const auto& track = pass->tracks.at(id);
    const std::string& readName = pass->name.at(id);
    // A pawn whose player state replicated its account id names only that account: nearness
    // alone would hand its name to whoever fell beside it (a player leaving on the start island).
    auto own = pass->account.find(id);
    const std::string ownAccount = own == pass->account.end() ? "" : lowerASCII(own->second);
    const std::string* bestAccount = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& [account, anchors] : accounts) {
      // If the replicated account has no anchors, nothing is left to compare and the pawn names
      // nobody.
      if (!ownAccount.empty() && account != ownAccount) continue;
      for (const auto& a : anchors) {
        double d = nearestM(a, track, kNamingWindowS);
        if (d < best) {
          best = d;
          bestAccount = &account;
        }
      }
    }
    // The nearest anchor may still be far off: exactly 10 m passes, anything beyond leaves the
    // pawn unassigned.
    if (bestAccount == nullptr || best > kNamingM) continue;
    if (auto it = refs.find(*bestAccount); it != refs.end() && it->second.Name != readName)
      continue;  // the first name stored for an account stays
    auto bot = pass->isBot.find(id);
    refs[*bestAccount] = fortnite::PlayerRef{*bestAccount, core::trimSpace(readName), "replay",
                                             bot != pass->isBot.end() && bot->second};
  }
  out.resolved = static_cast<int>(refs.size());
  for (auto& p : doc.Players)
    if (auto it = refs.find(p.AccountID); it != refs.end()) p = it->second;
  if (auto it = refs.find(doc.Owner.AccountID); it != refs.end()) doc.Owner = it->second;

  for (const auto& e : doc.OwnerElims()) {
    bool ownerKilled = e.Killer == doc.Owner.AccountID;
    const std::string& opponent = ownerKilled ? e.Victim : e.Killer;
    // The opponent's own position is used, since it is the opponent's pawn that should be found
    // there.
    const auto& pos = ownerKilled ? e.VictimPos : e.KillerPos;
    if (opponent.empty() || !pos) continue;
    NameJoin j;
    j.AccountID = opponent;
    j.AtS = e.TimeMS / 1000.0;
    if (auto it = refs.find(opponent); it != refs.end()) j.Name = it->second.Name;
    j.NearestM = std::numeric_limits<double>::infinity();
    Anchor a{j.AtS, *pos};
    for (uint32_t id : named) {
      // No distance limit applies here, so NearestName can differ from Name; NearestM stays
      // infinite when no named pawn has a sample in the window.
      double d = nearestM(a, pass->tracks.at(id), kNamingWindowS);
      if (d < j.NearestM) {
        j.NearestM = d;
        j.NearestName = pass->name.at(id);
      }
    }
    out.joins.push_back(std::move(j));
  }
  return out;
}

}  // namespace replaydecode
