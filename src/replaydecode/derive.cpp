/*
 * Derives document members from decoded eliminations and the owner's route. Elims are converted
 * first, since collectPlayers works on the converted ids. landing and detectMode read heights in
 * centimetres, and landing also relies on samples being in time order. replayIDFromPath stands
 * apart and works on text alone.
 */
#include "replaydecode/derive.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "replaydecode/decode.h"

namespace replaydecode {

namespace {

// A zero vector stands for no position, so it yields nothing rather than a point at the map's
// origin.
std::optional<fortnite::Vec3> positionOf(const replay::Vec& v) {
  if (v.IsZero() || !std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Z))
    return std::nullopt;
  return fortnite::Vec3{v.X, v.Y, v.Z};
}

// Landing search thresholds: centimetres, seconds, centimetres per second.
constexpr double kMinDropHeight = 10000;
constexpr double kCeilingShare = 0.25;
constexpr double kFallingVZ = -100;
constexpr double kGroundedS = 3;
constexpr double kVerifyS = 40;
constexpr double kClimbedCM = 2000;
constexpr double kDroppedCM = 3000;

constexpr double kBattleRoyalePeak = 50000;
constexpr int kBattleRoyaleLobby = 60;

}  // namespace

fortnite::Elim convertElim(const replay::PlayerElim& e) {
  fortnite::Elim out;
  out.TimeMS = e.TimeMS;
  out.Victim = e.Victim.Hex;
  // The killer's name is used only when there is no id, so Killer may hold a name, and
  // collectPlayers will then list that name as an account id.
  if (!e.NoKiller) out.Killer = e.Killer.Hex.empty() ? e.Killer.Name : e.Killer.Hex;
  out.Knocked = e.Knocked;
  out.Weapon = e.GunType;
  out.VictimPos = positionOf(e.VictimPos);
  out.KillerPos = positionOf(e.KillerPos);
  return out;
}

std::vector<fortnite::PlayerRef> collectPlayers(const std::vector<fortnite::Elim>& elims) {
  std::set<std::string> seen;
  for (const auto& e : elims) {
    if (!e.Killer.empty()) seen.insert(e.Killer);
    if (!e.Victim.empty()) seen.insert(e.Victim);
  }
  std::vector<fortnite::PlayerRef> out;
  out.reserve(seen.size());
  for (const auto& id : seen) out.push_back(fortnite::PlayerRef{id, "", "unknown", false});
  return out;
}

// Searches from the highest sample onward for one that is low, not falling fast, stays so for 3 s
// and is not followed by a further deep fall. A sample that fails any test is passed over and the
// next one is tried.
std::optional<size_t> landing(const std::vector<fortnite::RouteSample>& route) {
  const size_t n = route.size();
  if (n < 4) return std::nullopt;
  size_t peak = 0;
  double lo = route[0].Z;
  for (size_t i = 1; i < n; ++i) {
    // The strict comparison keeps the first of several equal peaks.
    if (route[i].Z > route[peak].Z) peak = i;
    lo = std::min(lo, route[i].Z);
  }
  const double high = route[peak].Z;
  if (high - lo < kMinDropHeight) return std::nullopt;
  // With a low of 1000 and a high of 60000 the ceiling is 1000 + 0.25 * 59000 = 15750; samples
  // above it are not tried.
  const double ceiling = lo + kCeilingShare * (high - lo);

  for (size_t i = peak; i < n; ++i) {
    const auto& c = route[i];
    if (c.VZ < kFallingVZ || c.Z > ceiling) continue;
    bool grounded = false;
    for (size_t j = i + 1; j < n; ++j) {
      // Tested before the time, so a falling sample at or after the 3 s mark still rejects the
      // candidate. A route that ends sooner never proves it grounded.
      if (route[j].VZ < kFallingVZ) break;
      if (route[j].T >= c.T + kGroundedS) {
        grounded = true;
        break;
      }
    }
    if (!grounded) continue;
    bool accepted = true;
    // Whichever comes first decides. From a roof at 12000, dropping below 9000 within 40 s rejects
    // it, but rising above 14000 before that accepts it.
    for (size_t j = i + 1; j < n && route[j].T <= c.T + kVerifyS; ++j) {
      if (route[j].Z > c.Z + kClimbedCM) break;  // climbed again: still a landing
      if (route[j].Z < c.Z - kDroppedCM) {
        accepted = false;  // fell further: this was a roof or a glide
        break;
      }
    }
    if (accepted) return i;
  }
  return std::nullopt;
}

std::string detectMode(const std::vector<fortnite::RouteSample>& route, int totalPlayers) {
  // Starting at 0 means a route with no sample above 0 counts as having no height, and the lobby
  // size decides.
  double peak = 0;
  for (const auto& s : route) peak = std::max(peak, s.Z);
  if (peak >= kBattleRoyalePeak) return "battle_royale";
  if (peak > 0) return "blitz";
  if (totalPlayers >= kBattleRoyaleLobby) return "battle_royale";
  if (totalPlayers <= 0) return "";
  return "blitz";
}

std::string replayIDFromPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (auto slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  constexpr std::string_view ext = ".replay";
  // The length test keeps the subtraction from wrapping on short names. One extension is removed,
  // so b.replay.replay becomes b.replay.
  if (p.size() >= ext.size() && p.compare(p.size() - ext.size(), ext.size(), ext) == 0)
    p.resize(p.size() - ext.size());
  return p;
}

}  // namespace replaydecode
