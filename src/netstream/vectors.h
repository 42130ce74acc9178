// The engine's compact vectors and rotators, shared by spawn information and replicated
// movement.
#pragma once

#include <cstdint>

#include "netstream/bitreader.h"

namespace netstream {

struct Vec3 {
  double X = 0, Y = 0, Z = 0;
  bool operator==(const Vec3&) const = default;
};

// Degrees, 0 ≤ value < 360.
struct Rotator {
  double Pitch = 0, Yaw = 0, Roll = 0;
  bool operator==(const Rotator&) const = default;
};

enum QuantLevel : int {
  QuantRoundWholeNumber = 0,
  QuantRoundTwoDecimals = 1,
  QuantRoundOneDecimal = 2,
};

// Engine network versions that change the vector layouts.
inline constexpr int32_t EngOptionallyQuantizeSpawnInfo = 13;
inline constexpr int32_t EngPackedVectorLWCSupport = 23;
inline constexpr int32_t Eng21AndViewPitchOnly = 26;

// True for the versions whose packed vectors this decoder understands (23 and above, not 26).
inline bool hasPackedVectors(int32_t engineNetworkVersion) {
  return engineNetworkVersion >= EngPackedVectorLWCSupport &&
         engineNetworkVersion != Eng21AndViewPitchOnly;
}

Vec3 readQuantizedVector(Reader& r, double scale);
// Reads nothing and gives zero for engine versions without packed vectors.
Vec3 serializeQuantizedVector(Reader& r, int32_t engineNetworkVersion, int level);
// Spawn information: a presence bit, then a full or a quantized vector.
Vec3 conditionallySerializeQuantizedVector(Reader& r, int32_t engineNetworkVersion);

Rotator readRotationByte(Reader& r);
Rotator readRotationShort(Reader& r);

}  // namespace netstream
