// Byte views shared by the readers: decoders read the buffers they are given in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace wire {

using Bytes = std::span<const std::uint8_t>;

inline Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// UTF-16LE code units (two bytes each; a trailing odd byte is ignored) appended as UTF-8. A high
// surrogate followed by a low one is one code point; any other surrogate becomes U+FFFD. The
// text ends at the first NUL unit.
void appendUtf16(std::string& out, Bytes units);
std::string utf16ToUtf8(Bytes units);

// 8-bit text up to its first zero byte (the engine stores a terminator). Inline: names and paths
// of every export pass here.
inline std::string_view untilNul(Bytes text) {
  const void* z = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size());
  size_t n = z ? size_t(static_cast<const uint8_t*>(z) - text.data()) : text.size();
  return {reinterpret_cast<const char*>(text.data()), n};
}

}  // namespace wire
