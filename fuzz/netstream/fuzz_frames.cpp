// ReadDemoFrames over arbitrary chunks, the first byte choosing the header layout; the second
// half of the input is read as a second chunk with the same cache.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "netstream/frames.h"
#include "netstream/owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  netstream::Header h = fuzzing::headerFor(data[0]);
  netstream::GuidCache cache;
  netstream::FrameStats stats;
  stats.KeepExternal = true;
  netstream::Bytes rest(data + 1, size - 1);
  size_t half = rest.size() / 2;
  for (auto chunk : {rest.subspan(0, half), rest.subspan(half)}) {
    auto packets = netstream::ReadDemoFrames(h, chunk, cache, stats);
    for (const auto& p : packets) {
      if (p.Data.data() < chunk.data() ||
          p.Data.data() + p.Data.size() > chunk.data() + chunk.size()) {
        __builtin_trap();
      }
    }
  }
  netstream::OwnerTrack(stats.External);
  for (const auto& g : cache.groups()) cache.GroupFor(g.PathNameIndex);
  return 0;
}
