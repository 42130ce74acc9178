/*
 * Turns UTF-16LE bytes into UTF-8. Surrogates are paired or replaced before encoding, so
 * appendUtf8 gets only code points it can encode and checks nothing itself.
 */
#include "wire/bytes.h"

namespace wire {

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void appendUtf16(std::string& out, Bytes units) {
  const size_t n = units.size() / 2;
  // Built from single bytes, so neither the buffer's alignment nor the host's byte order matters.
  auto unit = [&](size_t i) -> uint32_t { return units[2 * i] | uint32_t{units[2 * i + 1]} << 8; };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it is decoded in the next round.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
}

std::string utf16ToUtf8(Bytes units) {
  std::string out;
  // One byte per unit is exact for ASCII; other text may grow the string.
  out.reserve(units.size() / 2);
  appendUtf16(out, units);
  return out;
}

}  // namespace wire
