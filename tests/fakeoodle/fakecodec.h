// The stand-in decompressor's codec: "QFK1", then every raw byte XOR 0x5A. Anything else (a real
// compressed chunk among them) does not decode. "QFK+" frames decode like "QFK1" but report one
// byte more than they wrote, for tests of the loader's size check.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace fakeoodle {

inline constexpr uint8_t kKey = 0x5A;

inline std::vector<uint8_t> compress(std::string_view raw, bool overReport = false) {
  std::vector<uint8_t> out = {'Q', 'F', 'K', uint8_t(overReport ? '+' : '1')};
  for (char c : raw) out.push_back(uint8_t(c) ^ kKey);
  return out;
}
inline std::vector<uint8_t> compress(const std::vector<uint8_t>& raw, bool overReport = false) {
  return compress(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                  overReport);
}

// Bytes produced, 0 when comp is not a frame of this codec or does not fit into rawLen.
inline intptr_t decode(const uint8_t* comp, intptr_t compLen, uint8_t* raw, intptr_t rawLen) {
  if (compLen < 4 || std::memcmp(comp, "QFK", 3) != 0 || (comp[3] != '1' && comp[3] != '+')) {
    return 0;
  }
  intptr_t n = compLen - 4;
  if (n > rawLen) return 0;
  for (intptr_t i = 0; i < n; ++i) raw[i] = comp[4 + i] ^ kKey;
  return comp[3] == '+' ? n + 1 : n;
}

}  // namespace fakeoodle
