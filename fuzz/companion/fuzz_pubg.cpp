// Any bytes as the server's PUBG overview: a decoded overview encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/pubg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto o =
      companion::decodePubgOverview(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!o) return 0;
  std::string again = o->toJson().dump();
  auto back = companion::decodePubgOverview(again);
  if (!back || back->toJson().dump() != again) std::abort();
  return 0;
}
