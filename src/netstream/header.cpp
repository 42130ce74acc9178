/*
 * Turns the body of a replay's header chunk into a Header, reading the fields strictly in stream
 * order. NetworkVersion is read early because it decides which later fields exist; fields absent
 * from an older version keep their defaults. Counts are checked against limits before they drive a
 * skip or a loop, and failures come back as errors, never as a partly filled Header.
 */
#include "netstream/header.h"

#include "core/crypto.h"
#include "netstream/bytes.h"

namespace netstream {

namespace {

// Call only after a failed read, because r.Err() is dereferenced.
core::Error truncated(const BitReader& r) {
  return r.Err()->wrap("parsing header chunk");
}

}  // namespace

core::Result<Header> ParseHeaderChunk(Bytes chunk) {
  BitReader r(chunk);
  Header h;
  uint32_t magic = r.ReadUint32();
  // Checked before the comparison, so that a chunk too short for the magic is reported as
  // truncated, not as a wrong magic.
  if (!r.Ok()) return core::fail(truncated(r));
  if (magic != kNetworkMagic) {
    return core::failf("header chunk magic 0x{:08X}, want 0x{:08X}", magic, kNetworkMagic);
  }
  h.NetworkVersion = r.ReadUint32();
  if (!r.Ok()) return core::fail(truncated(r));
  if (h.NetworkVersion < HistoryMultipleLevels) {
    return core::failf("network version {} below minimum", h.NetworkVersion);
  }
  if (h.NetworkVersion >= HistoryUseCustomVersion) {
    uint32_t count = r.ReadUint32();
    if (!r.Ok()) return core::fail(truncated(r));
    if (count > kMaxCustomVersions) {
      return core::failf("implausible custom version count {}", int32_t(count));
    }
    // Each entry takes 20 bytes and is passed over unread; 3 entries skip 480 bits.
    r.SkipBits(uint64_t(count) * 20 * 8);
  }
  h.NetworkChecksum = r.ReadUint32();
  h.EngineNetworkVersion = r.ReadUint32();
  h.GameNetworkProtocolVersion = r.ReadUint32();
  if (h.NetworkVersion >= HistoryHeaderGUID) {
    std::vector<uint8_t> guid = r.ReadBytes(16);
    if (r.Ok()) h.GUID = core::hexEncode(asText(guid));
  }
  if (h.NetworkVersion >= HistorySaveFullEngineVer) {
    h.Major = r.ReadUint16();
    h.Minor = r.ReadUint16();
    h.Patch = r.ReadUint16();
    h.Changelist = r.ReadUint32();
    h.Branch = r.ReadFString();
  } else {
    h.Changelist = r.ReadUint32();
  }
  if (h.NetworkVersion >= HistoryRecordingMetadata) r.SkipBits(3 * 32);
  uint32_t levels = r.ReadUint32();
  // This one check covers all reads since the checksum and counts on the reader holding on to its
  // error.
  if (!r.Ok()) return core::fail(truncated(r));
  if (levels > kMaxLevelNames) return core::failf("implausible level name count {}", levels);
  for (uint32_t i = 0; i < levels && r.Ok(); ++i) {
    std::string name = r.ReadFString();
    r.SkipBits(32);
    if (r.Ok()) h.LevelNames.push_back(std::move(name));
  }
  if (h.NetworkVersion >= HistoryHeaderFlags) h.Flags = r.ReadUint32();
  uint32_t gameSpecific = r.ReadUint32();
  if (!r.Ok()) return core::fail(truncated(r));
  if (gameSpecific > kMaxGameSpecificData) {
    return core::failf("implausible game specific data count {}", gameSpecific);
  }
  // The strings are read only to get past them, as their lengths vary.
  for (uint32_t i = 0; i < gameSpecific && r.Ok(); ++i) r.ReadFString();
  if (h.NetworkVersion >= HistoryPlatform) {
    r.SkipBits(4 * 32);
    h.Platform = r.ReadFString();
    r.SkipBits(2 * 8);
  }
  if (!r.Ok()) return core::fail(truncated(r));
  return h;
}

}  // namespace netstream
