// The three event kinds the match document needs: eliminations, the owner's match statistics
// and the team's placing, decoded from decrypted event payloads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "replay/walk.h"

namespace replay {

struct Vec {
  double X = 0, Y = 0, Z = 0;
  bool IsZero() const { return X == 0 && Y == 0 && Z == 0; }
  double DistTo(const Vec& o) const;
};

struct PlayerID {
  uint8_t Encoding = 0;
  uint8_t Flags = 0;
  uint8_t Type = 0;
  uint8_t Size = 0;
  std::vector<uint8_t> Raw;
  std::string Hex;
  std::string Name;
  std::string Kind;  // "epic", "npc", "other" or "none"
};

struct PlayerElim {
  int32_t TimeMS = 0;
  int32_t Version = 0;
  uint8_t UnkByte04 = 0;
  int TransformBits = 64;  // the stored width of the transforms' floats: 64, or 32 in older files
  std::array<double, 4> VictimRot{};
  Vec VictimPos;
  std::array<double, 3> VictimScale{};
  std::array<double, 4> KillerRot{};
  Vec KillerPos;
  std::array<double, 3> KillerScale{};
  PlayerID Victim;
  PlayerID Killer;
  uint8_t GunType = 0;
  bool Knocked = false;
  std::string UnkTail;
  bool NoKiller = false;
  bool SelfElim = false;
  bool HaveBothPos = false;
  double DistanceCM = 0;
  double DistanceM = 0;
  int PlaintextLen = 0;
};

struct MatchStats {
  int32_t TimeMS = 0;
  uint32_t Unknown0 = 0;
  float Accuracy = 0;
  int32_t Assists = 0;
  int32_t Eliminations = 0;
  int32_t WeaponDamage = 0;
  int32_t OtherDamage = 0;
  int32_t Revives = 0;
  int32_t DamageTaken = 0;
  int32_t DamageToStructures = 0;
  int32_t MaterialsGathered = 0;
  int32_t MaterialsUsed = 0;
  int32_t TotalTraveled = 0;
};

struct MatchTeamStats {
  int32_t TimeMS = 0;
  uint32_t Unknown0 = 0;
  int32_t Position = 0;
  int32_t TotalPlayers = 0;
};

// Each decoder decrypts the event's payload with the header's key, drops the padding and reads
// its layout; any failure returns an error and no partial record. A null event (a chunk whose
// framing did not parse) fails with "nil event".
core::Result<PlayerElim> DecodePlayerElim(const Event* ev, Bytes key);
core::Result<MatchStats> DecodeMatchStats(const Event* ev, Bytes key);
core::Result<MatchTeamStats> DecodeMatchTeamStats(const Event* ev, Bytes key);

// Reads one player id at the cursor (exposed for tests and the writer's checks).
PlayerID readPlayerID(wire::ByteCursor& c);

}  // namespace replay
