/*
 * Builds the fixed starting state that fuzz targets run from: a stream header picked by an input
 * byte, and a GUID cache preloaded with one export group. The selector is taken modulo 4, so each
 * byte value gives a usable header.
 */
#include "common.h"

namespace fuzzing {

netstream::Header headerFor(uint8_t selector) {
  netstream::Header h;
  switch (selector % 4) {
    case 0:  // 2023 recordings
      h.NetworkVersion = 19;
      h.EngineNetworkVersion = 32;
      h.Changelist = 25784668;
      h.Flags = 171;
      break;
    case 1:  // 2022 recordings
      h.NetworkVersion = 18;
      h.EngineNetworkVersion = 27;
      h.Changelist = 22149829;
      h.Flags = 139;
      break;
    case 2:  // newer builds with short pawn rotations and custom exports
      h.NetworkVersion = 19;
      h.EngineNetworkVersion = 36;
      h.Changelist = 60000000;
      h.Flags = 171;
      break;
    default:  // old layouts: no streaming fixes, string field names
      h.NetworkVersion = 9;
      h.EngineNetworkVersion = 5;
      h.Changelist = 4000000;
      h.Flags = 0;
      break;
  }
  return h;
}

void addSmallLayout(netstream::GuidCache& cache, const char* path) {
  auto* g = cache.addGroup(path, 1, 6);
  const char* names[] = {"ReplicatedMovement", "UniqueId", "PlayerState",
                         "PlayerNamePrivate",  "bIsABot",  "Health"};
  for (uint32_t i = 0; i < 6; ++i) {
    g->put({i, 0, names[i], netstream::propKindOf(names[i]), 0});
  }
  // fuzz_properties finds the group through GUID 2 and dereferences the result, so this mapping
  // has to stay.
  cache.setPath(2, path, 0);
}

}  // namespace fuzzing
