// A decoder fed arbitrary packets: the input is a run of (16-bit length, packet) records after a
// byte choosing the header (and, with its top bit, Decoder.Run instead of ReadPacketBunches). The
// cache knows a small pawn layout so that actor headers, content blocks and properties are
// reached.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "netstream/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  netstream::Header h = fuzzing::headerFor(data[0]);
  netstream::GuidCache cache;
  fuzzing::addSmallLayout(cache, netstream::kPawnClassAthena);
  netstream::Decoder d(h, cache);
  netstream::BunchStats stats;
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t n = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    pos += 2;
    if (n > size - pos) n = size - pos;
    netstream::Bytes packet(data + pos, n);
    if (data[0] & 0x80) {
      // The decoder's own road: payloads left in the packet.
      d.Run({netstream::Packet{1.0f, packet}}, stats);
    } else {
      for (auto& b : netstream::ReadPacketBunches(h, packet, stats, 1.0f)) d.ProcessBunch(b);
    }
    pos += n;
  }
  d.GroupActors();
  d.PropNames();
  return 0;
}
