#include "netstream/vectors.h"

namespace netstream {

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
