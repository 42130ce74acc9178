// Walks arbitrary bytes as a replay file with event framing on.
#include <cstddef>
#include <cstdint>

#include "replay/diag.h"
#include "replay/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto w = replay::Walk(replay::Bytes(data, size), true);
  if (!w) return 0;
  // The walk must describe only bytes inside the buffer.
  for (const auto& c : w->Chunks) {
    if (c.DataStart < 0 || c.Size < 0 || static_cast<size_t>(c.DataStart) + c.Size > size)
      __builtin_trap();
    if (c.Event && (c.Event->PayloadOffset < c.DataStart ||
                    c.Event->PayloadOffset + c.Event->PayloadSize > c.DataStart + c.Size))
      __builtin_trap();
  }
  if (w->BytesWalked + w->TrailingJunk != static_cast<int64_t>(size)) __builtin_trap();
  (void)replay::toJson(*w).dump(-1, ' ', false, core::Json::error_handler_t::replace);
  return 0;
}
