// The three event decoders under a fixed key. The first byte picks the decoder; the rest is used
// both as a plaintext (encrypted here, so the decoders' layouts are reached) and as a raw
// ciphertext (so decryption failures are reached).
#include <cstddef>
#include <cstdint>

#include "replay/events.h"
#include "replaywriter.h"

namespace {

void decodeAll(const replay::Event& ev, replay::Bytes key, uint8_t pick) {
  switch (pick % 3) {
    case 0:
      if (auto e = replay::DecodePlayerElim(&ev, key)) {
        if (e->PlaintextLen < 0 || e->Victim.Hex.size() != 2 * e->Victim.Raw.size())
          __builtin_trap();
      }
      break;
    case 1:
      (void)replay::DecodeMatchStats(&ev, key);
      break;
    default:
      (void)replay::DecodeMatchTeamStats(&ev, key);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const replaywriter::Bytes key = replaywriter::testKey();
  replay::Bytes body(data + 1, size - 1);

  replay::Event plain;
  plain.Time1 = 1000;
  plain.Payload = replaywriter::encrypt(body, key);
  decodeAll(plain, key, data[0]);

  replay::Event raw;
  raw.Payload.assign(body.begin(), body.end());
  decodeAll(raw, key, data[0]);
  return 0;
}
