/*
 * Turns the bytes of a replay into a match document plus a report of warnings, where the route
 * came from and how names were joined. decodeWith walks the file and rejects one that is
 * unreadable or cut short; assemble then fills the result in steps that feed each other: events,
 * external route, owner measured against both, a pawn route where that leaves nothing, names last.
 * The actor pass runs at most once, and the pawn route and the name lookup share it. After a
 * complete walk, failed events or a failed route become warnings, not errors.
 */
#include "replaydecode/pipeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "replaydecode/derive.h"
#include "replaydecode/owner.h"

namespace replaydecode {

// An event is picked by its Group or Metadata; others are skipped without counting as failures. A
// payload that fails to decode only raises failed, so a damaged one leaves earlier results in
// place, while a later good statistics or placing event replaces the earlier one.
Events decodeEvents(const replay::WalkResult& w) {
  Events out;
  const auto& key = w.Header.EncryptionKey;
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkEvent || !c.Event) continue;
    const replay::Event& ev = *c.Event;
    if (ev.Group == "playerElim") {
      auto e = replay::DecodePlayerElim(&ev, key);
      if (!e) {
        ++out.failed;
        continue;
      }
      out.elims.push_back(convertElim(*e));
    } else if (ev.Metadata == "AthenaMatchStats") {
      auto s = replay::DecodeMatchStats(&ev, key);
      if (!s) {
        ++out.failed;
        continue;
      }
      out.stats = fortnite::MatchStats{
          .Accuracy = static_cast<double>(s->Accuracy),
          .Eliminations = s->Eliminations,
          .Assists = s->Assists,
          .Revives = s->Revives,
          .WeaponDamage = s->WeaponDamage,
          .OtherDamage = s->OtherDamage,
          .DamageTaken = s->DamageTaken,
          .DamageToStructures = s->DamageToStructures,
          .MaterialsGathered = s->MaterialsGathered,
          .MaterialsUsed = s->MaterialsUsed,
          .TotalTraveled = s->TotalTraveled,
      };
    } else if (ev.Metadata == "AthenaMatchTeamStats") {
      auto t = replay::DecodeMatchTeamStats(&ev, key);
      if (!t) {
        ++out.failed;
        continue;
      }
      out.placing = fortnite::Placing{t->Position, t->TotalPlayers};
    }
  }
  // Events need not come in time order. The stable sort keeps replay order between eliminations
  // with equal TimeMS.
  std::stable_sort(
      out.elims.begin(), out.elims.end(),
      [](const fortnite::Elim& a, const fortnite::Elim& b) { return a.TimeMS < b.TimeMS; });
  return out;
}

DecodeResult assemble(const replay::WalkResult& w, std::span<const uint8_t> buf,
                      const Options& opts, const RouteSource& routes) {
  DecodeResult r;
  auto& doc = r.Doc;
  doc.Version = fortnite::DocVersion;
  doc.Changelist = w.Header.Changelist;
  doc.StartedAt = w.Header.Timestamp;
  doc.DurationMS = static_cast<int32_t>(w.Header.LengthInMs);

  Events ev = decodeEvents(w);
  doc.Elims = std::move(ev.elims);
  if (ev.stats) doc.Stats = *ev.stats;
  if (ev.placing) doc.Placing = *ev.placing;
  if (ev.failed > 0)
    r.Warnings.push_back(fmt::format("{} event payloads failed to decode", ev.failed));

  if (auto h = netstreamHeader(w, buf)) doc.Branch = h->Branch;

  bool routeFailed = false;
  if (auto route = routes.decodeRoute(w, buf, opts)) {
    doc.Route = std::move(*route);
    r.RouteAvailable = !doc.Route.empty();
  } else {
    routeFailed = true;
    const core::Error& err = route.error();
    r.Warnings.push_back((err.is(ErrNoOodle()) ? "no route: " : "route decode failed: ") +
                         err.text());
  }

  // Needs the eliminations and statistics decoded above. With an empty route nothing can be
  // measured, so the configured account, if there is one, is the answer and Measured stays false.
  OwnerID owner = identifyOwner(doc.Route, doc.Elims, doc.Stats.Eliminations, opts.AccountID);

  // An empty route and a failed one differ: only a stream that decoded without giving an external
  // route is read for pawns, and an account is needed to choose among them.
  const bool fallback =
      !owner.Measured && !routeFailed && doc.Route.empty() && !opts.AccountID.empty();
  std::optional<ActorPass> pass;
  if (fallback || (opts.ResolveNames && !routeFailed)) {
    pass = routes.runActorPass(w, buf, opts);
    // Said, not left silent: a stream that gives nothing to follow explains an empty route.
    if (!pass) {
      r.Warnings.push_back("the network stream held no movement: no pawn tracks");
    } else if (pass->tracks.empty()) {
      r.Warnings.push_back("the network stream held movement but no player pawns");
    }
  }

  if (fallback) {
    // Decoded account ids are lower case, so the configured one is lowered to match. The call
    // sorts the pass's tracks in place, and the name lookup below reads that same pass.
    PawnRoute pr = routeFromPawns(pass ? &*pass : nullptr, lowerASCII(opts.AccountID), doc.Elims);
    if (pr.tracks.size() > 6) pr.tracks.resize(6);
    r.PawnTracks = std::move(pr.tracks);
    if (!pr.account.empty()) {
      doc.Route = std::move(pr.route);
      r.RouteAvailable = true;
      r.RouteSource = "pawn";
      owner.ID = pr.account;
      owner.Anchors = pr.strong;
      owner.WorstM = pr.worstM;
      // identifyOwner ranked against an empty route, so the candidates are ranked again on the
      // pawn route; the owner itself stays the one the pawn match gave.
      owner.Candidates = rankOwners(doc.Route, doc.Elims, doc.Stats.Eliminations).Candidates;
      owner.Measured = true;
    }
  } else if (!doc.Route.empty()) {
    r.RouteSource = "external";
  }

  r.OwnerCandidates = std::move(owner.Candidates);
  if (r.OwnerCandidates.size() > 5) r.OwnerCandidates.resize(5);

  doc.Owner = fortnite::PlayerRef{owner.ID, "", "unknown", false};
  doc.RouteErrorM = owner.WorstM;
  doc.RouteAnchors = owner.Anchors;
  if (owner.ID.empty())
    r.Warnings.push_back(
        "could not identify the replay's owner: no route to match elimination positions against");
  else if (!owner.Measured)
    r.Warnings.push_back("owner taken from configuration, not verified against the replay");
  r.OwnerVerified = owner.Measured;

  // Must come before resolveNames, which writes the names it finds into the document's players and
  // owner.
  doc.Players = collectPlayers(doc.Elims);

  if (opts.ResolveNames) {
    if (pass) {
      r.PawnsTotal = static_cast<int>(pass->tracks.size());
      r.PawnsNamed = static_cast<int>(std::count_if(
          pass->name.begin(), pass->name.end(), [](const auto& kv) { return !kv.second.empty(); }));
    }
    Names names = resolveNames(pass ? &*pass : nullptr, doc);
    r.NamesResolved = names.resolved;
    r.NameJoins = std::move(names.joins);
    if (pass && names.resolved == 0)
      r.Warnings.push_back("no display names could be tied to an account");
  }

  // Done after the fallback, because a pawn route may have replaced the empty one.
  if (auto i = landing(doc.Route)) doc.Landing = doc.Route[*i];
  doc.Mode = detectMode(doc.Route, doc.Placing.TotalPlayers);
  return r;
}

core::Result<DecodeResult> decodeWith(std::span<const uint8_t> buf, const Options& opts,
                                      const RouteSource& routes) {
  auto w = replay::Walk(buf, true);
  if (!w) {
    // A header cut short already reads "truncated replay: …".
    if (w.error().is(replay::ErrTruncated())) return core::fail(w.error().wrap("replaydecode"));
    return core::fail(core::wrapf(w.error(), "replaydecode: walk"));
  }
  // A file cut off inside a chunk would decode into a hollow match (its statistics and placing
  // come last): it is an error, never a document.
  if (w->CutShort)
    return core::fail(
        core::Error("replaydecode: truncated replay: " + w->StopReason, replay::ErrTruncated()));
  return assemble(*w, buf, opts, routes);
}

}  // namespace replaydecode
