#include "netstream/bunches.h"

#include <bit>
#include <charconv>

namespace netstream {

std::string channelName(uint32_t index) {
  switch (index) {
    case 0:
      return "None";
    case 6:
      return "Control";
    case 7:
      return "Voice";
    case 8:
      return "Actor";
    default:
      break;
  }
  // "EName_<index>" without a formatting pass: every bunch of a channel carries its name.
  char buf[16] = "EName_";
  auto end = std::to_chars(buf + 6, buf + sizeof buf, index).ptr;
  return std::string(buf, size_t(end - buf));
}

std::string readFNameBits(BitReader& r) {
  wire::FName name = r.ReadFName();
  return name.Hardcoded ? channelName(name.Index) : std::move(name.Text);
}

namespace detail {

int64_t packetBits(Bytes packet) {
  if (packet.empty() || packet.back() == 0) return -1;
  return int64_t(packet.size()) * 8 - 1 - std::countl_zero(packet.back());
}

namespace {

// Small fields decoded from one word of the packet instead of one read each (the header is read
// for every bunch). The caller checks Used against the bits that really remain: a header that
// runs past them is malformed whatever the bits beyond said.
struct wordFields {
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

}  // namespace

bool readBunch(BitReader& r, Bytes packet, int32_t version, Bunch& b, BunchStats& stats) {
  // Everything before the channel name takes at most 56 bits (1 + 3 + 4 + 2 + 40 + 3 + 3), all
  // inside one peeked word.
  wordFields f{r.Peek()};
  if (version < EngAcksInHeader) f.bit();
  bool control = f.bit();
  b.Open = control && f.bit();
  b.Close = control && f.bit();
  b.Dormant = false;
  b.CloseReason = 0;
  if (version >= EngChannelCloseReason) {
    if (b.Close) b.CloseReason = f.serializedInt(channelCloseReasonMax);
  } else if (b.Close) {
    b.Dormant = f.bit();
  }
  b.ReplicationPaused = f.bit();
  b.Reliable = f.bit();
  b.ChIndex = version >= EngMaxActorChannels ? f.intPacked() : f.serializedInt(oldMaxActorChannels);
  b.HasPackageMapExport = f.bit();
  b.HasMustBeMappedGUID = f.bit();
  b.Partial = f.bit();
  b.PartialInitial = b.PartialFinal = false;
  if (b.Partial) {
    b.PartialInitial = f.bit();
    if (version >= EngCustomExports) f.bit();
    b.PartialFinal = f.bit();
  }
  if (!r.Ok() || f.Used > r.Remaining()) {
    stats.Malformed += 1;
    return false;
  }
  r.SkipBits(f.Used);
  b.ChName.clear();
  if (version < EngChannelNames) {
    r.ReadSerializedInt(8);
  } else if (b.Reliable || b.Open) {
    b.ChName = readFNameBits(r);
  }
  uint32_t numBits = r.ReadSerializedInt(maxPacketSizeInBits);
  if (!r.Ok() || r.Remaining() < numBits) {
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
  if (b.Open) stats.OpenBunches += 1;
  if (b.Close) stats.CloseBunches += 1;
  if (b.Partial) stats.PartialBunch += 1;
  if (b.HasPackageMapExport) stats.PkgMapExport += 1;
  if (b.HasMustBeMappedGUID) stats.MustBeMapped += 1;
  if (b.ChIndex > stats.MaxChIndex) stats.MaxChIndex = b.ChIndex;
  return true;
}

}  // namespace detail

std::vector<Bunch> ReadPacketBunches(const Header& h, Bytes packet, BunchStats& stats, float time) {
  std::vector<Bunch> out;
  Bunch b;
  forEachPacketBunch(h, packet, stats, time, b, [&](Bunch& got) {
    got.ownPayload();
    out.push_back(got);
  });
  return out;
}

}  // namespace netstream
