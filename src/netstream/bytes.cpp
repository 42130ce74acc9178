/*
 * Appends little-endian UTF-16 units to a string as UTF-8, one unit at a time; units must hold 2 *
 * count bytes.
 */
#include "netstream/bytes.h"

namespace netstream {

void appendUtf16Units(std::string& out, const std::uint8_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = uint32_t(units[2 * i]) | uint32_t(units[2 * i + 1]) << 8;
    // Surrogate halves are not paired up: one becomes U+FFFD, three bytes in UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
}

}  // namespace netstream
