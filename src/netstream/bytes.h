// Byte views shared by the readers: the decoders never copy the chunk they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace netstream {

using Bytes = std::span<const std::uint8_t>;

inline Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends UTF-16LE code units as UTF-8, one code point per unit: surrogate pairs are not
// combined and any unit in the surrogate range becomes U+FFFD.
void appendUtf16Units(std::string& out, const std::uint8_t* units, size_t count);

}  // namespace netstream
