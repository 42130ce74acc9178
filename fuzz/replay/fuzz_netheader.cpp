// The network header parser on arbitrary header chunk bodies.
#include <cstddef>
#include <cstdint>

#include "netstream/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)netstream::ParseHeaderChunk(netstream::Bytes(data, size));
  return 0;
}
