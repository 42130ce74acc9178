// Shared set-up of the network stream fuzz targets.
#pragma once

#include <cstdint>

#include "netstream/decoder.h"
#include "netstream/header.h"

namespace fuzzing {

// One of the header layouts the decoders support, picked by a byte of the input.
netstream::Header headerFor(uint8_t selector);
// A cache holding one small layout with the decoded properties at handles 0 to 5 (movement,
// unique ID, player state, name, bot flag, one other) under the given path, GUID 2 pointing at
// it.
void addSmallLayout(netstream::GuidCache& cache, const char* path);

}  // namespace fuzzing
