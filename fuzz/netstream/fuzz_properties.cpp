// readProperties through a small layout holding every decoded property.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "netstream/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  netstream::Header h = fuzzing::headerFor(data[0]);
  netstream::GuidCache cache;
  fuzzing::addSmallLayout(cache, netstream::kPawnClassPhoebe);
  netstream::Decoder d(h, cache);
  // The channel is set up as if its actor header had already been read, with the layout that GUID
  // 2 points at, so every bit after the first input byte goes straight into property parsing.
  netstream::Channel ch{
      .Index = 3, .ActorGUID = 4, .ArchetypeID = 2, .Group = cache.GroupFor(2), .HeaderRead = true};
  netstream::BitReader r({data + 1, size - 1});
  r.EngineNetworkVersion = h.engineVersion();
  d.readProperties(r, ch, *ch.Group, 2.5f);
  return 0;
}
