/*
 * Builds the diagnostic JSON by nesting: the DecodeResult overload calls the other toJson
 * overloads for its lists. Measured doubles pass through number, so their keys stay present even
 * when the value is null. Empty optional strings drop their key instead.
 */
#include "replaydecode/diag.h"

#include <cmath>

namespace replaydecode {

namespace {
// JSON cannot hold infinity ("no track near"); it is written as null.
core::Json number(double v) {
  // NaN becomes null as well, since isfinite rejects it too.
  return std::isfinite(v) ? core::Json(v) : core::Json(nullptr);
}
}  // namespace

core::Json toJson(const Candidate& c) {
  core::Json j;
  j["account_id"] = c.AccountID;
  j["anchors"] = c.Anchors;
  j["covered"] = c.Covered;
  j["strong"] = c.Strong;
  j["worst_m"] = number(c.WorstM);
  j["qualified"] = c.Qualified;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  return j;
}

core::Json toJson(const TrackCandidate& t) {
  core::Json j;
  j["actor_guid"] = t.ActorGUID;
  j["samples"] = t.Samples;
  j["first_t"] = number(t.FirstT);
  j["last_t"] = number(t.LastT);
  if (!t.AccountID.empty()) j["account_id"] = t.AccountID;
  j["strong"] = t.Strong;
  if (!t.ReplicatedAccount.empty()) j["replicated_account"] = t.ReplicatedAccount;
  j["worst_m"] = number(t.WorstM);
  return j;
}

core::Json toJson(const NameJoin& n) {
  core::Json j;
  j["account_id"] = n.AccountID;
  j["at_s"] = number(n.AtS);
  if (!n.Name.empty()) j["name"] = n.Name;
  j["nearest_m"] = number(n.NearestM);
  if (!n.NearestName.empty()) j["nearest_name"] = n.NearestName;
  return j;
}

core::Json toJson(const DecodeResult& r) {
  core::Json j;
  // The document serialises itself to text, which is parsed again so that it nests as JSON rather
  // than as a quoted string. If parsing fails, doc is null and the remaining diagnostics are still
  // written.
  auto doc = core::parseJson(r.Doc.toJson());
  j["doc"] = doc ? *doc : core::Json(nullptr);
  j["route_available"] = r.RouteAvailable;
  j["route_source"] = r.RouteSource;
  j["owner_verified"] = r.OwnerVerified;
  auto list = [](const auto& items) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    core::Json a = core::Json::array();
    for (const auto& i : items) a.push_back(toJson(i));
    return a;
  };
  j["pawn_tracks"] = list(r.PawnTracks);
  j["owner_candidates"] = list(r.OwnerCandidates);
  j["names_resolved"] = r.NamesResolved;
  j["pawns_total"] = r.PawnsTotal;
  j["pawns_named"] = r.PawnsNamed;
  j["name_joins"] = list(r.NameJoins);
  j["warnings"] = r.Warnings;
  return j;
}

}  // namespace replaydecode
