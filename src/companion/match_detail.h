// What the page says about a decoded match beyond its summary.
#pragma once

#include <string>
#include <vector>

namespace companion {

// The decode's warnings, with a route missing for want of a decompressor taken out as its reason:
// that is one fact about the set-up, said once by the page, not a fault of each match. The owner
// warning that only follows from it goes too.
struct RouteNotes {
  std::string routeMissing;           // why there is no route ("no decompressor configured: …")
  std::vector<std::string> warnings;  // the rest, as the decoder worded them
};
RouteNotes splitRouteWarnings(const std::vector<std::string>& warnings);

}  // namespace companion
