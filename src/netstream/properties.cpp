/*
 * Decodes two replicated property payloads from a bit reader: movement and unique net IDs. Which
 * fields are present depends on the version and on flag bits read earlier, so the reads must keep
 * their order.
 */
#include "netstream/properties.h"

#include "core/crypto.h"

namespace netstream {

RepMovement SerializeRepMovement(BitReader& r, int32_t version, bool shortRotation) {
  RepMovement m;
  r.ReadBit();
  m.RepPhysics = r.ReadBit();
  bool serverFrame = false, serverHandle = false;
  if (version >= EngRepMoveServerFrame && version != Eng21AndViewPitchOnly) {
    serverFrame = r.ReadBit();
    serverHandle = r.ReadBit();
  }
  m.Location = serializeQuantizedVector(r, version, QuantRoundTwoDecimals);
  m.Rotation = shortRotation ? readRotationShort(r) : readRotationByte(r);
  m.LinearVelocity = serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  // Values from here on are dropped, but they must still be read: leaving one out would shift the
  // fields after it.
  if (m.RepPhysics) serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  if (serverFrame) r.ReadIntPacked();
  if (serverHandle) r.ReadIntPacked();
  if (version >= EngRepMoveOptionalAccel && r.ReadBit()) {
    serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  }
  m.Valid = r.Ok();
  return m;
}

std::string SerializePropertyNetId(BitReader& r) {
  uint8_t flags = r.ReadUint8();
  if (!r.Ok()) return {};
  if ((flags & (uniqueIDIsEncoded | uniqueIDIsEmpty)) == (uniqueIDIsEncoded | uniqueIDIsEmpty)) {
    return {};
  }
  // The type sits in the top five bits: flags 9 gives 9 & 248 = 8, then 8 >> 3 = 1, with the
  // encoded bit set.
  uint8_t typeHash = (flags & uniqueIDTypeMask) >> 3;
  if (typeHash == 0) return "NULL";
  if (typeHash == typeHashOther && r.ReadFString() == "None") return {};
  if ((flags & uniqueIDIsEncoded) == 0) return r.ReadFString();
  uint8_t n = r.ReadUint8();
  std::vector<uint8_t> bytes = r.ReadBytes(n);
  if (!r.Ok()) return {};
  return core::hexEncode(asText(bytes));
}

}  // namespace netstream
