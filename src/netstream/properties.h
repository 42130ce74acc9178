// Replicated property payloads: movement and unique net IDs.
#pragma once

#include <cstdint>
#include <string>

#include "netstream/bytes.h"
#include "netstream/vectors.h"

namespace netstream {

inline constexpr int32_t EngRepMoveServerFrame = 25;
inline constexpr int32_t EngRepMoveOptionalAccel = 35;

inline constexpr uint8_t uniqueIDIsEncoded = 1;
inline constexpr uint8_t uniqueIDIsEmpty = 2;
inline constexpr uint8_t uniqueIDTypeMask = 248;
inline constexpr uint8_t typeHashOther = 31;

struct RepMovement {
  Vec3 Location;
  Rotator Rotation;
  Vec3 LinearVelocity;
  bool RepPhysics = false;
  bool Valid = false;  // the reader had no error
};

// One movement sample kept by the decoder.
struct Sample {
  float TimeSeconds = 0;
  uint32_t ChIndex = 0;
  uint32_t ActorGUID = 0;
  Vec3 Location;
  Rotator Rotation;
  Vec3 Velocity;
};

RepMovement SerializeRepMovement(BitReader& r, int32_t engineNetworkVersion, bool shortRotation);
// The text form of a unique net ID: 32 hex digits for an encoded 16-byte account ID.
std::string SerializePropertyNetId(BitReader& r);

}  // namespace netstream
