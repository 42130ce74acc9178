#include "netstream/properties.h"

#include "core/crypto.h"

namespace netstream {

RepMovement SerializeRepMovement(BitReader& r, int32_t version, bool shortRotation) {
  RepMovement m;
  bool serverFrame = false, serverHandle = false;
  const bool serverFields = version >= EngRepMoveServerFrame && version != Eng21AndViewPitchOnly;
  if (serverFields && r.CanRead(4 + 7)) {
    // The four flag bits and the location's info from one peeked word (these versions have
    // packed vectors).
    const uint64_t w = r.Peek();
    m.RepPhysics = (w >> 1) & 1;
    serverFrame = (w >> 2) & 1;
    serverHandle = (w >> 3) & 1;
    r.SkipBits(4 + 7);
    m.Location = readQuantizedComponents(r, uint32_t(w >> 4) & 127, 100);
  } else {
    r.ReadBit();
    m.RepPhysics = r.ReadBit();
    if (serverFields) {
      serverFrame = r.ReadBit();
      serverHandle = r.ReadBit();
    }
    m.Location = serializeQuantizedVector(r, version, QuantRoundTwoDecimals);
  }
  m.Rotation = shortRotation ? readRotationShort(r) : readRotationByte(r);
  m.LinearVelocity = serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  if (m.RepPhysics) serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  if (serverFrame || serverHandle) {
    // The server frame and handle (discarded) from one peeked word when both fit in it: after
    // a first of up to 16 bits, a second of up to 40 is inside the word's 57 bits.
    const uint64_t w = r.Peek();
    uint32_t unused;
    unsigned n = BitReader::intPackedFrom(w, unused);
    if (serverFrame && serverHandle) {
      n = n <= 16 ? n + BitReader::intPackedFrom(w >> n, unused) : 0;
    }
    if (n != 0 && r.CanRead(n)) {
      r.SkipBits(n);
    } else {
      if (serverFrame) r.ReadIntPacked();
      if (serverHandle) r.ReadIntPacked();
    }
  }
  if (version >= EngRepMoveOptionalAccel && r.ReadBit()) {
    serializeQuantizedVector(r, version, QuantRoundWholeNumber);
  }
  m.Valid = r.Ok();
  return m;
}

std::string SerializePropertyNetId(BitReader& r) {
  uint8_t flags = r.ReadUint8();
  if (!r.Ok()) return {};
  if ((flags & (kUniqueIDIsEncoded | kUniqueIDIsEmpty)) ==
      (kUniqueIDIsEncoded | kUniqueIDIsEmpty)) {
    return {};
  }
  uint8_t typeHash = (flags & kUniqueIDTypeMask) >> 3;
  if (typeHash == 0) return "NULL";
  if (typeHash == kTypeHashOther && r.ReadFString() == "None") return {};
  if ((flags & kUniqueIDIsEncoded) == 0) return r.ReadFString();
  uint8_t n = r.ReadUint8();
  std::vector<uint8_t> bytes = r.ReadBytes(n);
  if (!r.Ok()) return {};
  return core::hexEncode(asText(bytes));
}

}  // namespace netstream
