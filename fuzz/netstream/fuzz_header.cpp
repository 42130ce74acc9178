// ParseHeaderChunk over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "netstream/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = netstream::ParseHeaderChunk({data, size});
  // Each name must cost at least one input byte, so more names than bytes is a failure.
  if (h && h->LevelNames.size() > size) __builtin_trap();
  return 0;
}
