/*
 * Holds the longer reads of byteReader: multi-byte packed integers, strings and names. Failure is
 * sticky and a failed integer comes back as zero, so Ok() has to tell it from a real value.
 */
#include "netstream/bytereader.h"

#include <fmt/format.h>

namespace netstream {

const core::Error& errByteOverrun() {
  static const core::Error e = core::sentinel("netstream: read past end of buffer");
  return e;
}

std::string hardcodedName(uint32_t index) {
  return fmt::format("${}", index);
}

// Bit 0 of a byte says more follow, the other seven are value, lowest group first: 0x03 0x02 gives
// 1 + (1 << 7) = 129.
uint32_t byteReader::readIntPackedLong() {
  uint32_t value = 0;
  for (unsigned group = 0; group < 6; ++group) {
    if (!has(1)) return 0;
    uint32_t b = b_[pos_++];
    if (group < 5) value |= (b >> 1) << (7 * group);
    if ((b & 1) == 0) return value;
  }
  // A sixth byte that still says "more" is not a packed integer.
  fail();
  return 0;
}

std::string byteReader::ReadFString() {
  int32_t len = ReadInt32();
  std::string out;
  if (len == 0 || !Ok()) return out;
  if (len < -maxByteStringLength || len > maxByteStringLength) {
    fail();
    return out;
  }
  if (len > 0) {
    Bytes b = take(uint64_t(len));
    if (b.empty()) return out;
    // The length counts the terminator, which is dropped.
    out.assign(reinterpret_cast<const char*>(b.data()), b.size() - 1);
    return out;
  }
  // A negative length counts UTF-16 units: -3 takes 6 bytes and converts 2 units.
  size_t units = size_t(-int64_t(len));
  Bytes b = take(units * 2);
  if (b.size() < 2) return out;
  out.reserve(units - 1);
  appendUtf16Units(out, b.data(), units - 1);
  return out;
}

std::string byteReader::ReadFName() {
  if (ReadUint8() != 0) return hardcodedName(ReadIntPacked());
  std::string name = ReadFString();
  ReadUint32();
  return name;
}

}  // namespace netstream
