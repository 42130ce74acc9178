/*
 * Decodes packed integers, length-prefixed strings and names from whole bytes; a name is built
 * from the string and integer reads.
 */
#include "wire/bytecursor.h"

namespace wire {

const core::Error& ErrByteOverrun() {
  static const core::Error e = core::sentinel("bytecursor: read past end of buffer");
  return e;
}

uint32_t ByteCursor::readIntPackedLong() {
  uint32_t value = 0;
  for (unsigned group = 0; group < 6; ++group) {
    if (!has(1)) return 0;
    uint32_t b = b_[pos_++];
    // Five groups already fill 32 bits, so a sixth byte adds no value bits: shifting by 35 would
    // be undefined.
    if (group < 5) value |= (b >> 1) << (7 * group);
    if ((b & 1) == 0) return value;
  }
  // A sixth byte that still says "more" is not a packed integer.
  fail();
  return 0;
}

std::string ByteCursor::ReadFString() {
  std::string out;
  ReadFStringInto(out);
  return out;
}

void ByteCursor::ReadFStringInto(std::string& out) {
  out.clear();
  int32_t len = ReadInt32();
  if (len == 0 || !Ok()) return;
  if (len < -kMaxStringLength || len > kMaxStringLength) {
    fail();
    return;
  }
  if (len > 0) {
    Bytes b = take(uint64_t(len));
    out.assign(untilNul(b));
    return;
  }
  // A negative length counts two-byte units: -3 takes 6 bytes.
  Bytes b = take(uint64_t(-int64_t(len)) * 2);
  appendUtf16(out, b);
}

FName ByteCursor::ReadFName() {
  FName n;
  // The flag fills a whole byte here, and any nonzero value selects the index form.
  n.Hardcoded = ReadUint8() != 0;
  if (n.Hardcoded) {
    n.Index = ReadIntPacked();
    return n;
  }
  n.Text = ReadFString();
  n.Number = ReadUint32();
  return n;
}

}  // namespace wire
