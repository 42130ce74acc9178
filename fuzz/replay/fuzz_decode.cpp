// The whole decode pipeline on arbitrary buffers, with and without a configured owner, and the
// document's JSON form of whatever comes out.
#include <cstddef>
#include <cstdint>

#include "replaydecode/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  auto r = replaydecode::Decode(buf, replaydecode::Options{});
  if (!r) return 0;
  (void)r->Doc.toJson();
  replaydecode::Options o;
  o.AccountID = "00112233445566778899AABBCCDDEEFF";
  o.ResolveNames = true;
  auto c = replaydecode::Decode(buf, "fuzz.replay", o);
  if (!c || c->Doc.Owner.AccountID != "00112233445566778899aabbccddeeff") __builtin_trap();
  (void)c->Doc.toJson();
  return 0;
}
