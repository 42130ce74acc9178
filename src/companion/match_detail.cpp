#include "companion/match_detail.h"

#include <string_view>

namespace companion {

namespace {

// The decoder's words for a route it could not decode for want of a decompressor, and for the
// owner it then cannot measure.
constexpr std::string_view kNoRoute = "no route: ";
constexpr std::string_view kOwnerNeedsRoute =
    "could not identify the replay's owner: no route to match elimination positions against";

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

}  // namespace companion
