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

std::string readFNameBits(Reader& r) {
  if (r.ReadBit()) return channelName(r.ReadIntPacked());
  std::string name = r.ReadFString();
  r.ReadUint32();
  return name;
}

namespace detail {

int64_t packetBits(Bytes packet) {
  if (packet.empty() || packet.back() == 0) return -1;
  return int64_t(packet.size()) * 8 - 1 - std::countl_zero(packet.back());
}

bool readBunch(Reader& r, Bytes packet, int32_t version, Bunch& b, BunchStats& stats) {
  if (version < EngAcksInHeader) r.ReadBit();
  bool control = r.ReadBit();
  b.Open = control && r.ReadBit();
  b.Close = control && r.ReadBit();
  b.Dormant = false;
  b.CloseReason = 0;
  if (version >= EngChannelCloseReason) {
    if (b.Close) b.CloseReason = r.ReadSerializedInt(channelCloseReasonMax);
  } else if (b.Close) {
    b.Dormant = r.ReadBit();
  }
  b.ReplicationPaused = r.ReadBit();
  b.Reliable = r.ReadBit();
  b.ChIndex =
      version >= EngMaxActorChannels ? r.ReadIntPacked() : r.ReadSerializedInt(oldMaxActorChannels);
  b.HasPackageMapExport = r.ReadBit();
  b.HasMustBeMappedGUID = r.ReadBit();
  b.Partial = r.ReadBit();
  b.PartialInitial = b.PartialFinal = false;
  if (b.Partial) {
    b.PartialInitial = r.ReadBit();
    if (version >= EngCustomExports) r.ReadBit();
    b.PartialFinal = r.ReadBit();
  }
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
