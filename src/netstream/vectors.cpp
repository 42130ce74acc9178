#include "netstream/vectors.h"

namespace netstream {

Vec3 readQuantizedVector(Reader& r, double scale) {
  uint32_t info = r.ReadSerializedInt(128);
  unsigned bits = info & 63;
  bool extra = (info >> 6) & 1;
  Vec3 v;
  if (!r.Ok()) return v;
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
    double* out[3] = {&v.X, &v.Y, &v.Z};
    for (double* c : out) {
      int64_t s = int64_t(r.ReadBitsToUint64(bits) ^ uint64_t(bias)) - bias;
      *c = extra ? double(s) / scale : double(s);
    }
  }
  if (!r.Ok()) return {};
  return v;
}

Vec3 serializeQuantizedVector(Reader& r, int32_t engineNetworkVersion, int level) {
  if (!hasPackedVectors(engineNetworkVersion)) return {};
  double scale = level == QuantRoundTwoDecimals ? 100 : level == QuantRoundOneDecimal ? 10 : 1;
  return readQuantizedVector(r, scale);
}

Vec3 conditionallySerializeQuantizedVector(Reader& r, int32_t engineNetworkVersion) {
  if (!r.ReadBit()) return {};
  if (engineNetworkVersion >= EngOptionallyQuantizeSpawnInfo && !r.ReadBit()) {
    Vec3 v{r.ReadFloat64(), r.ReadFloat64(), r.ReadFloat64()};
    return r.Ok() ? v : Vec3{};
  }
  if (!hasPackedVectors(engineNetworkVersion)) return {};
  return readQuantizedVector(r, 10);
}

namespace {

template <unsigned Bits>
Rotator readRotation(Reader& r) {
  constexpr double unit = 360.0 / double(1u << Bits);
  double c[3] = {0, 0, 0};
  for (double& v : c) {
    if (r.ReadBit()) v = r.ReadBitsToUint32(Bits) * unit;
    if (!r.Ok()) v = 0;
  }
  return {c[0], c[1], c[2]};
}

}  // namespace

Rotator readRotationByte(Reader& r) {
  return readRotation<8>(r);
}
Rotator readRotationShort(Reader& r) {
  return readRotation<16>(r);
}

}  // namespace netstream
