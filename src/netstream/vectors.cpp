/*
 * Reads vectors sent either as scaled integers, whose width the stream gives, or as plain floats,
 * chosen by version and leading flag bits.
 */
#include "netstream/vectors.h"

namespace netstream {

Vec3 readClassicPackedVector(BitReader& r, float scale, uint32_t maxBits) {
  const uint32_t bits = r.ReadSerializedInt(maxBits);
  if (!r.Ok()) return {};
  const unsigned width = bits + 2;
  // The bias makes the values signed: 3 bits give width 5 and bias 16, so a raw 20 means 4, or 0.4
  // at scale 10.
  const int64_t bias = int64_t(1) << (bits + 1);
  auto component = [&] { return double(float(int64_t(r.ReadBitsToUint64(width)) - bias) / scale); };
  Vec3 v;
  v.X = component();
  v.Y = component();
  v.Z = component();
  if (!r.Ok()) return {};
  return v;
}

Vec3 conditionallySerializeQuantizedVector(BitReader& r, int32_t engineNetworkVersion) {
  if (!r.ReadBit()) return {};
  const bool wide = hasPackedVectors(engineNetworkVersion);
  if (engineNetworkVersion >= EngOptionallyQuantizeSpawnInfo && !r.ReadBit()) {
    Vec3 v = wide ? Vec3{r.ReadFloat64(), r.ReadFloat64(), r.ReadFloat64()}
                  : Vec3{r.ReadFloat32(), r.ReadFloat32(), r.ReadFloat32()};
    return r.Ok() ? v : Vec3{};
  }
  if (!wide) return readClassicPackedVector(r, 10, 24);
  return readQuantizedVector(r, 10);
}

}  // namespace netstream
