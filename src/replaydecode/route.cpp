/*
 * Unpacks a walked replay's network data and matches pawn tracks against the positions recorded
 * with eliminations, here called anchors. One path goes from the chunk list through decryption and
 * decompression to a callback; the other takes an already filled ActorPass and derives from it a
 * player's route or the names of accounts. Both matching functions sort the tracks of the pass in
 * place before measuring, so the caller's pass is changed, and resolving names also writes into
 * the match document.
 */
#include "replaydecode/route.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "replay/decrypt.h"
#include "replaydecode/anchors.h"

namespace replaydecode {

namespace {

// Stable, so samples with equal times keep the order in which they were read.
void sortByTime(std::vector<fortnite::RouteSample>& t) {
  std::stable_sort(
      t.begin(), t.end(),
      [](const fortnite::RouteSample& a, const fortnite::RouteSample& b) { return a.T < b.T; });
}

// Text made up only of whitespace gives an empty string; spaces inside a name stay, so " Bot 1 "
// becomes "Bot 1".
std::string trimSpace(const std::string& s) {
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

// The first header chunk decides: its parse result is returned even when it is an error, and later
// ones are not tried.
core::Result<netstream::Header> netstreamHeader(const replay::WalkResult& w,
                                                std::span<const uint8_t> buf) {
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkHeader) continue;
    // The walk only records chunks whose bodies lie inside the buffer.
    return netstream::ParseHeaderChunk(
        buf.subspan(static_cast<size_t>(c.DataStart), static_cast<size_t>(c.Size)));
  }
  return core::fail("no header chunk");
}

// Hands over the chunks in file order and returns how many reached fn. A chunk that fails a check,
// decryption or decompression is skipped without an error, so a wrong key shows only as a low
// count or zero. The bytes given to fn belong to this iteration; fn has to copy what it wants to
// keep.
int eachReplayData(const replay::WalkResult& w, std::span<const uint8_t> buf,
                   std::span<const uint8_t> key, const oodle::Decompressor& dec,
                   const std::function<void(std::span<const uint8_t> raw)>& fn) {
  int handed = 0;
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkReplayData || c.Size < 0) continue;
    const auto start = static_cast<size_t>(c.DataStart);
    const auto size = static_cast<size_t>(c.Size);
    // Subtracting instead of adding start and size keeps the bounds check from overflowing. The
    // minimum body must cover the prefix and eight bytes of sizes, because the subtraction and the
    // copies below check nothing themselves.
    if (start > buf.size() || size > buf.size() - start || size < minReplayDataBody) continue;
    auto plain =
        replay::DecryptECB(buf.subspan(start + replayDataPrefix, size - replayDataPrefix), key);
    if (!plain) continue;
    int32_t rawSize = 0, compSize = 0;
    std::memcpy(&rawSize, plain->data(), 4);
    std::memcpy(&compSize, plain->data() + 4, 4);
    // Testing the sign first keeps the cast from turning a negative size into a huge one. The
    // plain data may be longer than needed, since it is padded to whole 16-byte blocks: 25
    // compressed bytes plus 8 make 33, stored as 48.
    if (rawSize <= 0 || compSize <= 0 || static_cast<size_t>(compSize) + 8 > plain->size())
      continue;
    auto raw = dec.decompress(std::span(plain->data() + 8, static_cast<size_t>(compSize)), rawSize);
    if (!raw) continue;
    plain.value().clear();
    plain.value().shrink_to_fit();  // only one chunk's data is held at a time
    fn(*raw);
    ++handed;
  }
  return handed;
}

core::Result<std::vector<fortnite::RouteSample>> decodeRoute(const replay::WalkResult& w,
                                                             std::span<const uint8_t> buf,
                                                             const Options& opts) {
  // Wrapping keeps the cause, so callers can still recognise a missing decompressor with
  // is(ErrNoOodle()).
  if (opts.OodleDLL.empty())
    return core::fail(core::wrapf(ErrNoOodle(), "no decompressor configured"));
  auto dec = oodle::load(opts.OodleDLL);
  if (!dec) return core::fail(dec.error());
  auto header = netstreamHeader(w, buf);
  if (!header) return core::fail("replaydecode: no netstream header");
  // Reading the owner's external data needs the demo-frame reader, which this build does not
  // have yet: say so rather than hand back an empty route as if the stream held none.
  return core::fail("replaydecode: reading the network stream's demo frames is not supported yet");
}

std::optional<ActorPass> runActorPass(const replay::WalkResult& w, std::span<const uint8_t> buf,
                                      const Options& opts) {
  if (opts.OodleDLL.empty()) return std::nullopt;
  auto dec = oodle::load(opts.OodleDLL);
  if (!dec) return std::nullopt;
  auto header = netstreamHeader(w, buf);
  if (!header) return std::nullopt;
  // Pawn movement needs the bunch decoder, which this build does not have yet.
  return std::nullopt;
}

RouteSource networkRoute() {
  return RouteSource{decodeRoute, runActorPass};
}

// Expects a track sorted by time. The step is measured from the last sample kept, not on a fixed
// grid: at half a second, times 0, 0.49, 0.5, 0.98 and 1.0 leave 0, 0.5 and 1.0.
std::vector<fortnite::RouteSample> downsample(const std::vector<fortnite::RouteSample>& track) {
  std::vector<fortnite::RouteSample> out;
  for (const auto& s : track) {
    if (out.empty() || s.T >= out.back().T + thinningS) out.push_back(s);
  }
  return out;
}

PawnRoute routeFromPawns(ActorPass* pass, const std::string& account,
                         const std::vector<fortnite::Elim>& elims) {
  PawnRoute r;
  if (pass == nullptr || account.empty()) return r;
  std::vector<Anchor> anchors = anchorsOf(elims, account);
  // Too few anchors end the search before a track is looked at, so the candidate list stays empty
  // as well as the route.
  if (anchors.size() < static_cast<size_t>(minOwnerAnchors)) return r;

  for (auto& [id, track] : pass->tracks) {
    if (track.size() < static_cast<size_t>(minPawnTrackSamples)) continue;
    sortByTime(track);
    TrackCandidate c;
    c.ActorGUID = id;
    c.Samples = static_cast<int>(track.size());
    c.FirstT = track.front().T;
    c.LastT = track.back().T;
    for (const auto& a : anchors) {
      double d = nearestM(a, track, anchorWindowS);
      // WorstM covers the strong anchors only; one that lies too far off is not counted and does
      // not raise it. Anchors 1 m and 0 m from a track give Strong 2 and WorstM 1.
      if (d <= strongM) {
        ++c.Strong;
        c.WorstM = std::max(c.WorstM, d);
      }
    }
    // One strong anchor marks the candidate, though the route below may need more.
    if (c.Strong > 0) c.AccountID = account;
    r.tracks.push_back(std::move(c));
  }
  // Most strong anchors first, then the longer time span; full ties keep the order of
  // pass->tracks.
  std::stable_sort(r.tracks.begin(), r.tracks.end(),
                   [](const TrackCandidate& a, const TrackCandidate& b) {
                     if (a.Strong != b.Strong) return a.Strong > b.Strong;
                     return a.Span() > b.Span();
                   });
  if (!r.tracks.empty() && r.tracks.front().Strong >= minOwnerAnchors) {
    const auto& best = r.tracks.front();
    r.account = account;
    r.strong = best.Strong;
    r.worstM = best.WorstM;
    r.route = downsample(pass->tracks.at(best.ActorGUID));
  }
  return r;
}

// Each named pawn picks the account with the nearest anchor, and the names found then replace the
// entries in doc. Without a pass, doc is left as it was.
Names resolveNames(ActorPass* pass, fortnite::MatchDoc& doc) {
  Names out;
  if (pass == nullptr) return out;
  const AccountAnchors accounts = anchorsByAccount(doc.Elims);

  // The named pawns with tracks long enough to name an account.
  std::vector<uint32_t> named;
  for (auto& [id, track] : pass->tracks) {
    auto n = pass->name.find(id);
    if (n == pass->name.end() || n->second.empty()) continue;
    if (track.size() < static_cast<size_t>(minNamingSamples)) continue;
    sortByTime(track);
    named.push_back(id);
  }

  std::map<std::string, fortnite::PlayerRef> refs;
  for (uint32_t id : named) {
    const auto& track = pass->tracks.at(id);
    const std::string& readName = pass->name.at(id);
    const std::string* bestAccount = nullptr;
    double best = std::numeric_limits<double>::infinity();
    // The pawn chooses the account, not the reverse, so several pawns can settle on one account.
    // On equal distances the account met first stays.
    for (const auto& [account, anchors] : accounts) {
      for (const auto& a : anchors) {
        double d = nearestM(a, track, namingWindowS);
        if (d < best) {
          best = d;
          bestAccount = &account;
        }
      }
    }
    if (bestAccount == nullptr || best > namingM) continue;
    if (auto it = refs.find(*bestAccount); it != refs.end() && it->second.Name != readName)
      continue;  // the first name stored for an account stays
    // A pawn without an entry counts as no bot.
    auto bot = pass->isBot.find(id);
    refs[*bestAccount] = fortnite::PlayerRef{*bestAccount, trimSpace(readName), "replay",
                                             bot != pass->isBot.end() && bot->second};
  }
  // Counts accounts, not pawns: two pawns that settle on one account add one.
  out.resolved = static_cast<int>(refs.size());
  for (auto& p : doc.Players)
    if (auto it = refs.find(p.AccountID); it != refs.end()) p = it->second;
  if (auto it = refs.find(doc.Owner.AccountID); it != refs.end()) doc.Owner = it->second;

  for (const auto& e : doc.OwnerElims()) {
    bool ownerKilled = e.Killer == doc.Owner.AccountID;
    const std::string& opponent = ownerKilled ? e.Victim : e.Killer;
    // The opponent's position is the one to match: the victim's when the owner killed, otherwise
    // the killer's. Without it the fight gives no join.
    const auto& pos = ownerKilled ? e.VictimPos : e.KillerPos;
    if (opponent.empty() || !pos) continue;
    NameJoin j;
    j.AccountID = opponent;
    j.AtS = e.TimeMS / 1000.0;
    if (auto it = refs.find(opponent); it != refs.end()) j.Name = it->second.Name;
    j.NearestM = std::numeric_limits<double>::infinity();
    Anchor a{j.AtS, *pos};
    // No distance limit applies here, so NearestName can be filled while Name stays empty. It is
    // the name as read, untrimmed.
    for (uint32_t id : named) {
      double d = nearestM(a, pass->tracks.at(id), namingWindowS);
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
