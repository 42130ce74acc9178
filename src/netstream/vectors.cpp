#include "netstream/vectors.h"

namespace netstream {

Vec3 conditionallySerializeQuantizedVector(BitReader& r, int32_t engineNetworkVersion) {
  if (!r.ReadBit()) return {};
  if (engineNetworkVersion >= EngOptionallyQuantizeSpawnInfo && !r.ReadBit()) {
    Vec3 v{r.ReadFloat64(), r.ReadFloat64(), r.ReadFloat64()};
    return r.Ok() ? v : Vec3{};
  }
  if (!hasPackedVectors(engineNetworkVersion)) return {};
  return readQuantizedVector(r, 10);
}

}  // namespace netstream
