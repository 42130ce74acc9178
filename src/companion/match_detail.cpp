#include "companion/match_detail.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/files.h"

namespace companion {

namespace {

// The decoder's words for a route it could not decode for want of a decompressor, and for the
// owner it then cannot measure.
constexpr std::string_view kNoRoute = "no route: ";
constexpr std::string_view kOwnerNeedsRoute =
    "could not identify the replay's owner: no route to match elimination positions against";

core::Json point(double x, double y) {
  return core::Json::array({x, y});
}

}  // namespace

RouteNotes splitRouteWarnings(const std::vector<std::string>& warnings) {
  RouteNotes out;
  for (const auto& w : warnings)
    if (w.starts_with(kNoRoute)) out.routeMissing = w.substr(kNoRoute.size());
  for (const auto& w : warnings) {
    if (!out.routeMissing.empty() && (w.starts_with(kNoRoute) || w == kOwnerNeedsRoute)) continue;
    out.warnings.push_back(w);
  }
  return out;
}

core::Json matchDetailJson(const replaydecode::DecodeResult& r) {
  const auto& doc = r.Doc;
  // The document's own JSON for the parts the page shows as they are sent.
  auto docJson = core::parseJson(doc.toJson());
  core::Json d = docJson ? *docJson : core::Json::object();
  core::Json out = core::Json::object();
  out["replay_id"] = doc.ReplayID;
  out["started_at"] = d.value("started_at", core::Json());
  out["duration_ms"] = doc.DurationMS;
  out["mode"] = doc.Mode;
  out["placing"] = d.value("placing", core::Json::object());
  out["stats"] = d.value("stats", core::Json::object());
  const std::string& owner = doc.Owner.AccountID;
  out["owner"] = owner;
  out["players"] = d.value("players", core::Json::array());

  core::Json elims = d.value("elims", core::Json::array());
  for (size_t i = 0; i < elims.size() && i < doc.Elims.size(); ++i) {
    const auto& e = doc.Elims[i];
    std::string role;
    if (!owner.empty() && e.Killer == owner && e.Victim != owner)
      role = e.Knocked ? "knock" : "kill";
    else if (!owner.empty() && e.Victim == owner)
      role = "death";
    if (!role.empty()) elims[i]["role"] = role;
  }
  out["elims"] = std::move(elims);

  core::Json route = core::Json::array();
  const auto& samples = doc.Route;
  if (!samples.empty()) {
    size_t n = samples.size();
    size_t keep = std::min(n, kDetailRoutePoints);
    // Evenly spaced samples, the first and the last always among them.
    for (size_t k = 0; k < keep; ++k) {
      size_t i = keep == 1 ? 0 : k * (n - 1) / (keep - 1);
      route.push_back(point(samples[i].X, samples[i].Y));
    }
  }
  out["route"] = std::move(route);
  out["landing"] =
      doc.Landing ? core::Json{{"x", doc.Landing->X}, {"y", doc.Landing->Y}} : core::Json(nullptr);

  RouteNotes notes = splitRouteWarnings(r.Warnings);
  out["route_missing"] = notes.routeMissing;
  out["warnings"] = notes.warnings;
  return out;
}

core::Result<core::Json> matchDetail(const std::string& path, const replaydecode::Options& opts) {
  auto decoded = replaydecode::DecodeFile(path, opts);
  if (!decoded) {
    if (core::errnoOf(decoded.error()) == ENOENT)
      return core::failf(
          "replay file {} is gone: the detail is read from the replay while it exists",
          core::quotePath(path));
    return core::fail(decoded.error());
  }
  return matchDetailJson(*decoded);
}

}  // namespace companion
