// SerializePropertyNetId over arbitrary bits.
#include <cstddef>
#include <cstdint>

#include "netstream/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netstream::BitReader r({data, size});
  std::string id = netstream::SerializePropertyNetId(r);
  // The text may take two characters per input byte plus 8: 10 bytes allow at most 28.
  if (id.size() > size * 2 + 8) __builtin_trap();
  return 0;
}
