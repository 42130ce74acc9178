// The match document: what one finished replay becomes, and its compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace fortnite {

inline constexpr int DocVersion = 1;

struct PlayerRef {
  std::string AccountID;
  std::string Name;
  std::string NameSource;  // "unknown" or "replay"
  bool IsBot = false;
  bool operator==(const PlayerRef&) const = default;
};

struct MatchStats {
  double Accuracy = 0;
  int Eliminations = 0;
  int Assists = 0;
  int Revives = 0;
  int WeaponDamage = 0;
  int OtherDamage = 0;
  int DamageTaken = 0;
  int DamageToStructures = 0;
  int MaterialsGathered = 0;
  int MaterialsUsed = 0;
  int TotalTraveled = 0;
  bool operator==(const MatchStats&) const = default;
};

struct Placing {
  int Position = 0;
  int TotalPlayers = 0;
  bool operator==(const Placing&) const = default;
};

struct RouteSample {
  double T = 0;                // seconds
  double X = 0, Y = 0, Z = 0;  // centimetres
  double Yaw = 0;              // degrees
  double VZ = 0;               // centimetres per second, negative while falling
  bool operator==(const RouteSample&) const = default;
};

struct Vec3 {
  double X = 0, Y = 0, Z = 0;
  bool operator==(const Vec3&) const = default;
};

struct Elim {
  int32_t TimeMS = 0;
  std::string Killer;
  std::string Victim;
  bool Knocked = false;
  int Weapon = 0;
  std::optional<Vec3> KillerPos;
  std::optional<Vec3> VictimPos;

  // True when the account is the killer or the victim (byte-wise comparison).
  bool Involves(const std::string& accountID) const {
    return Killer == accountID || Victim == accountID;
  }
  bool operator==(const Elim&) const = default;
};

struct MatchDoc {
  int Version = DocVersion;
  std::string ReplayID;
  uint32_t Changelist = 0;
  std::string Branch;
  core::TimePoint StartedAt = core::kZeroTime;
  int32_t DurationMS = 0;
  std::string Mode;
  PlayerRef Owner;
  MatchStats Stats;
  fortnite::Placing Placing;
  std::vector<RouteSample> Route;
  double RouteErrorM = 0;
  int RouteAnchors = 0;
  std::optional<RouteSample> Landing;
  std::string LandingPOI;  // never written
  std::vector<Elim> Elims;
  std::vector<PlayerRef> Players;

  // The elims that involve the owner, in document order; none while the owner is unidentified.
  std::vector<Elim> OwnerElims() const;

  // The compact JSON form: keys in field order, empty optional members left out, shortest exact
  // floats, StartedAt in RFC 3339 with the local offset. These bytes are what is stored and sent.
  std::string toJson() const;
  std::string marshal() const { return toJson(); }
  bool operator==(const MatchDoc&) const = default;
};

}  // namespace fortnite
