/*
 * Turns the length-prefixed strings of a byte buffer into std::string. fstring reads the length
 * and takes the bytes, then copies 8-bit text unchanged or passes UTF-16 units to utf16ToUtf8. A
 * failed read also gives an empty string, so callers need ok() to tell the two apart.
 */
#include "replay/cursor.h"

namespace replay {

namespace {

// The caller must keep surrogates out, as no branch rejects them. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string utf16ToUtf8(Bytes units) {
  std::string out;
  // An odd last byte is dropped by the division.
  size_t n = units.size() / 2;
  out.reserve(n);
  auto unit = [&](size_t i) -> uint32_t {
    return units[2 * i] | (uint32_t{units[2 * i + 1]} << 8);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
  return out;
}

std::string Cursor::fstring() {
  int64_t len = i32();
  if (!ok_ || len == 0) return {};
  if (len > 0) {
    Bytes b = take(static_cast<uint64_t>(len));
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
  }
  // In 64 bits, -(-2147483648) * 2 is simply more than any buffer holds.
  Bytes b = take(static_cast<uint64_t>(-len) * 2);
  return utf16ToUtf8(b);
}

}  // namespace replay
