// DecodeOwnerBlob and OwnerTrack: the input is split into blobs at 0xFF 0xFE markers, each
// blob's GUID taken from its first byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netstream/owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<netstream::ExternalBlob> blobs;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE)) {
      if (i > start) {
        blobs.push_back({float(blobs.size()), data[start], {data + start, i - start}});
      }
      start = i + 2;
      ++i;
    }
  }
  for (const auto& b : blobs) {
    if (auto s = netstream::DecodeOwnerBlob(b)) {
      if (!std::isfinite(s->Location.X) || std::fabs(s->Location.Z) > 5e6) __builtin_trap();
    }
  }
  netstream::OwnerTrack(blobs);
  return 0;
}
