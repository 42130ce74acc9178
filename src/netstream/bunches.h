// Packets to bunches: the bunch headers of one packet and their payloads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "netstream/bytes.h"
#include "netstream/header.h"

namespace netstream {

inline constexpr int32_t EngMaxActorChannels = 3;
inline constexpr int32_t EngNewActorOverrideLevel = 5;
inline constexpr int32_t EngChannelNames = 6;
inline constexpr int32_t EngChannelCloseReason = 7;
inline constexpr int32_t EngAcksInHeader = 8;
inline constexpr int32_t EngSubobjectOuterChain = 18;
inline constexpr int32_t EngSubobjectDestroyFlag = 30;
inline constexpr int32_t EngCustomExports = 36;

inline constexpr uint32_t kOldMaxActorChannels = 10240;
inline constexpr uint32_t kChannelCloseReasonMax = 15;
inline constexpr uint32_t kMaxPacketSizeInBits = 16384;

struct Bunch {
  uint32_t ChIndex = 0;
  std::string ChName;
  bool Open = false, Close = false, Dormant = false;
  uint32_t CloseReason = 0;
  bool ReplicationPaused = false, Reliable = false;
  bool HasPackageMapExport = false, HasMustBeMappedGUID = false;
  bool Partial = false, PartialInitial = false, PartialFinal = false;
  std::vector<uint8_t> Payload;  // the payload bits, packed from bit 0
  size_t NumBits = 0;
  float TimeSeconds = 0;
  int32_t EngineNetworkVersion = 0;
  // While the decoder works on a packet, a bunch may leave its payload in the packet: NumBits
  // bits from bit SourceBit of Source, instead of a copy in Payload. Source may also lie in
  // Payload itself (a reassembled bunch past its GUID lists).
  Bytes Source;
  size_t SourceBit = 0;
  bool InSource = false;

  // A reader over the payload, carrying the stream's engine network version.
  BitReader Data() const {
    BitReader r = InSource ? BitReader(Source, SourceBit, NumBits)
                           : BitReader(Bytes(Payload.data(), Payload.size()), NumBits);
    r.EngineNetworkVersion = EngineNetworkVersion;
    return r;
  }
  // Copies a payload left in its packet into Payload.
  void ownPayload() {
    if (!InSource) return;
    std::vector<uint8_t> bits;  // not into Payload: Source may lie in it
    Data().ReadBitsInto(NumBits, bits);
    Payload = std::move(bits);
    InSource = false;
    Source = {};
  }
};

struct BunchStats {
  int64_t Packets = 0;
  int64_t Bunches = 0;
  int64_t Malformed = 0;
  int64_t OpenBunches = 0;
  int64_t CloseBunches = 0;
  int64_t PartialBunch = 0;
  uint32_t MaxChIndex = 0;
  int64_t PkgMapExport = 0;
  int64_t MustBeMapped = 0;
};

// "None", "Control", "Voice", "Actor" or "EName_<index>".
std::string channelName(uint32_t index);
// A channel name: a hard-coded engine name by index, or a string and a number.
std::string readFNameBits(BitReader& r);

// The bunches of one packet. A malformed bunch ends the packet; the ones before it are kept.
std::vector<Bunch> ReadPacketBunches(const Header& h, Bytes packet, BunchStats& stats, float time);

// The same, handing each bunch to fn as it is read, its payload left in the packet; the bunch is
// reused for the next one.
template <class F>
void forEachPacketBunch(const Header& h, Bytes packet, BunchStats& stats, float time, Bunch& b,
                        F&& fn);

namespace detail {
// The readable bits of a packet before its end marker; -1 when the packet is malformed.
inline int64_t packetBits(Bytes packet) {
  if (packet.empty() || packet.back() == 0) return -1;
  return int64_t(packet.size()) * 8 - 1 - std::countl_zero(packet.back());
}

// Small fields decoded from one word of the packet instead of one read each (the header is read
// for every bunch). The caller checks Used against the bits that really remain: a header that
// runs past them is malformed whatever the bits beyond said.
struct WordFields {
  uint64_t W;
  unsigned Used = 0;
  bool bit() { return (W >> Used++) & 1; }
  // The engine's bounded integer below max, as the bit reader reads it.
  uint32_t serializedInt(uint32_t max) {
    uint32_t value = 0;
    for (uint32_t mask = 1; value + mask < max; mask <<= 1) {
      if (bit()) value += mask;
    }
    return value;
  }
  uint32_t intPacked() {
    uint32_t value;
    Used += BitReader::intPackedFrom(W >> Used, value);
    return value;
  }
};

// Reads one bunch header into b and points it at its payload in packet; false (and Malformed
// counted) when it does not fit. Inline: it runs for every bunch, inside the caller's loop.
// r must not have failed (a failure here returns false and ends the packet), so CanRead(n) is
// Remaining() >= n.
[[gnu::always_inline]] inline bool readBunch(BitReader& r, Bytes packet, int32_t version, Bunch& b,
                                             BunchStats& stats) {
  // Everything before the channel name takes at most 56 bits (1 + 3 + 4 + 2 + 40 + 3 + 3), all
  // inside one peeked word.
  WordFields f{r.Peek()};
  if (version < EngAcksInHeader) f.bit();
  bool control = f.bit();
  b.Open = control && f.bit();
  b.Close = control && f.bit();
  b.Dormant = false;
  b.CloseReason = 0;
  if (version >= EngChannelCloseReason) {
    if (b.Close) b.CloseReason = f.serializedInt(kChannelCloseReasonMax);
  } else if (b.Close) {
    b.Dormant = f.bit();
  }
  b.ReplicationPaused = f.bit();
  b.Reliable = f.bit();
  b.ChIndex =
      version >= EngMaxActorChannels ? f.intPacked() : f.serializedInt(kOldMaxActorChannels);
  b.HasPackageMapExport = f.bit();
  b.HasMustBeMappedGUID = f.bit();
  b.Partial = f.bit();
  b.PartialInitial = b.PartialFinal = false;
  if (b.Partial) {
    b.PartialInitial = f.bit();
    if (version >= EngCustomExports) f.bit();
    b.PartialFinal = f.bit();
  }
  if (!b.ChName.empty()) b.ChName.clear();
  uint32_t numBits;
  if (version >= EngChannelNames && !b.Reliable && !b.Open && f.Used <= 64 - 14 - 7) {
    // No name: the payload's length (below 2^14, so 14 plain bits) is in the word too.
    numBits = uint32_t(f.W >> f.Used) & (kMaxPacketSizeInBits - 1);
    f.Used += 14;
    if (!r.CanRead(f.Used)) {
      stats.Malformed += 1;
      return false;
    }
    r.SkipBits(f.Used);
  } else {
    if (!r.CanRead(f.Used)) {
      stats.Malformed += 1;
      return false;
    }
    r.SkipBits(f.Used);
    if (version < EngChannelNames) {
      r.ReadSerializedInt(8);
    } else {
      b.ChName = readFNameBits(r);
    }
    numBits = r.ReadSerializedInt(kMaxPacketSizeInBits);
    if (!r.Ok()) {
      stats.Malformed += 1;
      return false;
    }
  }
  if (!r.CanRead(numBits)) {
    stats.Malformed += 1;
    return false;
  }
  b.Payload.clear();
  b.Source = packet;
  b.SourceBit = r.Pos();
  b.InSource = true;
  r.SkipBits(numBits);
  b.NumBits = numBits;
  b.EngineNetworkVersion = version;
  stats.Bunches += 1;
  stats.OpenBunches += b.Open;
  stats.CloseBunches += b.Close;
  stats.PartialBunch += b.Partial;
  stats.PkgMapExport += b.HasPackageMapExport;
  stats.MustBeMapped += b.HasMustBeMappedGUID;
  stats.MaxChIndex = std::max(stats.MaxChIndex, b.ChIndex);
  return true;
}

}  // namespace detail

template <class F>
void forEachPacketBunch(const Header& h, Bytes packet, BunchStats& stats, float time, Bunch& b,
                        F&& fn) {
  int64_t bits = detail::packetBits(packet);
  if (bits < 0) {
    stats.Malformed += 1;
    return;
  }
  stats.Packets += 1;
  BitReader r(packet, size_t(bits));
  const int32_t version = h.engineVersion();
  while (!r.AtEnd()) {
    if (!detail::readBunch(r, packet, version, b, stats)) return;
    b.TimeSeconds = time;
    fn(b);
  }
}

}  // namespace netstream
