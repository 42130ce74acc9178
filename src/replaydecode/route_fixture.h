// Test helpers for synthetic replays with network streams.
#pragma once

#include <cstdint>
#include <vector>

#include "replaywriter.h"

namespace replaydecode::fixture {

// A replay-data chunk body: 16 uninterpreted bytes, then the sizes and the compressed bytes,
// encrypted under key. compSize < 0 stores the true size of comp.
inline replaywriter::Bytes replayData(const replaywriter::Bytes& key, int32_t rawSize,
                                      const replaywriter::Bytes& comp, int32_t compSize = -1) {
  replaywriter::Buf plain;
  plain.i32(rawSize).i32(compSize < 0 ? static_cast<int32_t>(comp.size()) : compSize).bytes(comp);
  replaywriter::Bytes p = plain.take();
  p.resize((p.size() + 15) / 16 * 16);
  replaywriter::Bytes body(16, 0xEE);
  replaywriter::Bytes enc = replaywriter::encrypt(p, key, false);
  body.insert(body.end(), enc.begin(), enc.end());
  return body;
}

}  // namespace replaydecode::fixture
