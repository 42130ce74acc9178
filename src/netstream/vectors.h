// The engine's compact vectors and rotators, shared by spawn information and replicated
// movement.
#pragma once

#include <cstdint>

#include "netstream/bytes.h"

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

// True for the versions with the packed vectors of large world coordinates (23 and above, not
// 26, which serializes like 21); the others use the classic packed vector and 32-bit floats.
inline bool hasPackedVectors(int32_t engineNetworkVersion) {
  return engineNetworkVersion >= EngPackedVectorLWCSupport &&
         engineNetworkVersion != Eng21AndViewPitchOnly;
}

// Spawn information: a presence bit, then (from version 13, after a bit saying so) a full
// vector or a quantized one at one decimal.
Vec3 conditionallySerializeQuantizedVector(BitReader& r, int32_t engineNetworkVersion);

// The readers below are inline: every movement sample reads two vectors and a rotator, and
// inlined into the movement decoder the reader's state stays in registers.

// The components of a packed vector after its 7-bit info: the bits per component in the low six,
// whether the components are scaled in the seventh.
[[gnu::always_inline]] inline Vec3 readQuantizedComponents(BitReader& r, uint32_t info,
                                                           double scale) {
  unsigned bits = info & 63;
  bool extra = (info >> 6) & 1;
  Vec3 v;
  if (bits == 0) {
    if (extra) {
      v.X = r.ReadFloat64();
      v.Y = r.ReadFloat64();
      v.Z = r.ReadFloat64();
    } else {
      v.X = r.ReadFloat32();
      v.Y = r.ReadFloat32();
      v.Z = r.ReadFloat32();
    }
  } else {
    const int64_t bias = int64_t(1) << (bits - 1);
    auto value = [&](uint64_t raw) {
      int64_t s = int64_t(raw ^ uint64_t(bias)) - bias;
      return extra ? double(s) / scale : double(s);
    };
    if (bits <= 19 && r.CanRead(3 * bits)) {
      // All three in one peeked word (57 bits or fewer).
      const uint64_t w = r.Peek(), mask = (uint64_t(1) << bits) - 1;
      v.X = value(w & mask);
      v.Y = value((w >> bits) & mask);
      v.Z = value((w >> (2 * bits)) & mask);
      r.SkipBits(3 * bits);
    } else if (bits <= 56 && r.CanRead(3 * bits)) {
      // One peeked word each, checked once.
      const uint64_t mask = (uint64_t(1) << bits) - 1;
      auto next = [&] {
        const uint64_t raw = r.Peek() & mask;
        r.SkipBits(bits);
        return value(raw);
      };
      v.X = next();
      v.Y = next();
      v.Z = next();
    } else {
      v.X = value(r.ReadBitsToUint64(bits));
      v.Y = value(r.ReadBitsToUint64(bits));
      v.Z = value(r.ReadBitsToUint64(bits));
    }
  }
  if (!r.Ok()) return {};
  return v;
}

inline Vec3 readQuantizedVector(BitReader& r, double scale) {
  uint32_t info = r.ReadSerializedInt(128);
  if (!r.Ok()) return {};
  return readQuantizedComponents(r, info, scale);
}

// The classic packed vector of engine versions before large world coordinates: the bits per
// component (below maxBits), then each component in bits + 2 bits, biased by 2^(bits + 1) and
// divided by the scale, computed in single precision as the engine did. Out of line: it keeps
// the inlined reads of the current layout small.
Vec3 readClassicPackedVector(BitReader& r, float scale, uint32_t maxBits);

// A vector at a quantization level: the packed form with its own width and scale from version
// 23 on (not 26), the classic form with the level's scale and width limit before.
inline Vec3 serializeQuantizedVector(BitReader& r, int32_t engineNetworkVersion, int level) {
  if (!hasPackedVectors(engineNetworkVersion)) {
    if (level == QuantRoundTwoDecimals) return readClassicPackedVector(r, 100, 30);
    if (level == QuantRoundOneDecimal) return readClassicPackedVector(r, 10, 24);
    return readClassicPackedVector(r, 1, 24);
  }
  double scale = level == QuantRoundTwoDecimals ? 100 : level == QuantRoundOneDecimal ? 10 : 1;
  return readQuantizedVector(r, scale);
}

namespace detail {

template <unsigned Bits>
Rotator readRotation(BitReader& r) {
  constexpr double unit = 360.0 / double(1u << Bits);
  double c[3] = {0, 0, 0};
  if (r.CanRead(3 * (1 + Bits))) {
    // The longest form fits in one peeked word, so none of the reads below can run out.
    static_assert(3 * (1 + Bits) <= 57);
    const uint64_t w = r.Peek();
    unsigned used = 0;
    for (double& v : c) {
      if ((w >> used++) & 1) {
        v = uint32_t((w >> used) & ((uint64_t(1) << Bits) - 1)) * unit;
        used += Bits;
      }
    }
    r.SkipBits(used);
    return {c[0], c[1], c[2]};
  }
  for (double& v : c) {
    if (r.ReadBit()) v = r.ReadBitsToUint32(Bits) * unit;
    if (!r.Ok()) v = 0;
  }
  return {c[0], c[1], c[2]};
}

}  // namespace detail

inline Rotator readRotationByte(BitReader& r) {
  return detail::readRotation<8>(r);
}
inline Rotator readRotationShort(BitReader& r) {
  return detail::readRotation<16>(r);
}

}  // namespace netstream
