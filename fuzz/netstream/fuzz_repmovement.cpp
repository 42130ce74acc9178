// SerializeRepMovement for every engine version and both rotation widths.
#include <cstddef>
#include <cstdint>

#include "netstream/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int32_t version = data[0] & 63;
  bool shortRotation = data[0] & 64;
  netstream::BitReader r({data + 1, size - 1});
  netstream::SerializeRepMovement(r, version, shortRotation);
  return 0;
}
