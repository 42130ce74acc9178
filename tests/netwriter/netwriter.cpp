/*
 * Builds replay-style test data from the inside out. The bit and byte writers supply the
 * encodings; bunch and content-block helpers nest one BitWriter inside another, writing its bit
 * length first. A finished packet goes through BitWriter::packet into a Frame, which demoFrame
 * serializes with ByteWriter. Version numbers and header flags choose which fields appear, so the
 * header chunk, frames and bunches of one fixture must use matching versions. Nothing is
 * validated, so callers must keep values within the ranges the encodings can hold.
 */
#include "netwriter/netwriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace netwriter {

namespace {

// The two writers share these encodings: the bit stream and the byte-aligned records (external
// data, owner blobs) write integers and texts the same way.
template <class W>
W& writeIntPacked(W& w, uint32_t v) {
  // Seven value bits go out per byte, lowest group first, with bit 0 saying whether another byte
  // follows. 300 becomes 0x59 0x04: the low group 0x2C shifted left plus the flag, then 2 shifted
  // left. Testing at the end makes 0 still produce one byte.
  do {
    uint8_t b = uint8_t((v & 0x7F) << 1);
    v >>= 7;
    if (v) b |= 1;
    w.u8(b);
  } while (v);
  return w;
}

template <class W>
W& writeFString(W& w, std::string_view s) {
  if (s.empty()) return w.i32(0);
  w.i32(int32_t(s.size() + 1));
  w.bytes(s);
  return w.u8(0);
}

}  // namespace

BitWriter& BitWriter::bit(bool b) {
  // A new zero byte is added only when the previous one is full, so the current bit belongs to the
  // last byte and unused high bits stay zero.
  if ((bits_ & 7) == 0) buf_.push_back(0);
  if (b) buf_.back() |= uint8_t(1u << (bits_ & 7));
  ++bits_;
  return *this;
}

BitWriter& BitWriter::bits(uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) bit((v >> i) & 1);
  return *this;
}

BitWriter& BitWriter::f32(float v) {
  return u32(std::bit_cast<uint32_t>(v));
}
BitWriter& BitWriter::f64(double v) {
  return u64(std::bit_cast<uint64_t>(v));
}

BitWriter& BitWriter::bytes(std::string_view b) {
  for (char c : b) u8(uint8_t(c));
  return *this;
}

// The number of bits depends on the value as well as max: writing stops once the next bit could no
// longer keep the value below max. With max 15, 7 takes three bits (7 + 8 reaches 15) but 0 takes
// four. The 64-bit sums avoid wrapping when max is near the 32-bit limit.
BitWriter& BitWriter::serializedInt(uint32_t v, uint32_t max) {
  uint64_t value = 0;
  for (uint64_t mask = 1; value + mask < max; mask <<= 1) {
    bool b = v & mask;
    bit(b);
    if (b) value += mask;
  }
  return *this;
}

BitWriter& BitWriter::intPacked(uint32_t v) {
  return writeIntPacked(*this, v);
}

BitWriter& BitWriter::fstring(std::string_view s) {
  return writeFString(*this, s);
}

BitWriter& BitWriter::fstring16(const std::vector<uint16_t>& units) {
  // The negative length marks 16-bit units. Unlike fstring, empty text is written as -1 plus a
  // terminator.
  i32(-int32_t(units.size() + 1));
  for (uint16_t u : units) u16(u);
  return u16(0);
}

BitWriter& BitWriter::append(const BitWriter& w) {
  // Copies bit by bit because the destination may stand at any offset within a byte; the source's
  // padding is left out.
  for (size_t i = 0; i < w.bits_; ++i) bit((w.buf_[i >> 3] >> (i & 7)) & 1);
  return *this;
}

std::vector<uint8_t> BitWriter::packet() const {
  // Works on a copy, so the writer can still be extended. If the data ends on a byte boundary, the
  // marker takes a whole extra byte, 0x01.
  BitWriter w = *this;
  w.bit(true);
  return w.buf_;
}

ByteWriter& ByteWriter::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

ByteWriter& ByteWriter::f32(float v) {
  return u32(std::bit_cast<uint32_t>(v));
}
ByteWriter& ByteWriter::f64(double v) {
  return u64(std::bit_cast<uint64_t>(v));
}

ByteWriter& ByteWriter::bytes(std::string_view b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

ByteWriter& ByteWriter::intPacked(uint32_t v) {
  return writeIntPacked(*this, v);
}

ByteWriter& ByteWriter::fstring(std::string_view s) {
  return writeFString(*this, s);
}

ByteWriter& ByteWriter::fname(std::string_view s) {
  return u8(0).fstring(s).u32(0);
}

ByteWriter& ByteWriter::hardcodedName(uint32_t index) {
  return u8(1).intPacked(index);
}

std::vector<uint8_t> headerChunk(const netstream::Header& h, uint32_t customVersions,
                                 const std::vector<std::string>& gameSpecific) {
  using namespace netstream;
  BitWriter w;
  w.u32(kNetworkMagic).u32(h.NetworkVersion);
  if (h.NetworkVersion >= HistoryUseCustomVersion) {
    w.u32(customVersions);
    // Entry i has a 16-byte key filled with the value i, followed by i as its version.
    for (uint32_t i = 0; i < customVersions; ++i) w.bytes(std::string(16, char(i))).u32(i);
  }
  w.u32(h.NetworkChecksum).u32(h.EngineNetworkVersion).u32(h.GameNetworkProtocolVersion);
  if (h.NetworkVersion >= HistoryHeaderGUID) {
    for (size_t i = 0; i < 16; ++i) {
      // Handles digits and lowercase letters only, so the GUID must be lowercase hex without
      // separators.
      auto hex = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); };
      // Bytes beyond the end of a short GUID become zero; an empty GUID gives sixteen zero bytes.
      uint8_t b =
          i * 2 + 1 < h.GUID.size() ? uint8_t(hex(h.GUID[2 * i]) << 4 | hex(h.GUID[2 * i + 1])) : 0;
      w.u8(b);
    }
  }
  if (h.NetworkVersion >= HistorySaveFullEngineVer) {
    w.u16(h.Major).u16(h.Minor).u16(h.Patch).u32(h.Changelist).fstring(h.Branch);
  } else {
    w.u32(h.Changelist);
  }
  if (h.NetworkVersion >= HistoryRecordingMetadata) w.u32(0).u32(0).u32(0);
  w.u32(uint32_t(h.LevelNames.size()));
  for (const auto& n : h.LevelNames) w.fstring(n).u32(0);
  if (h.NetworkVersion >= HistoryHeaderFlags) w.u32(h.Flags);
  w.u32(uint32_t(gameSpecific.size()));
  for (const auto& s : gameSpecific) w.fstring(s);
  if (h.NetworkVersion >= HistoryPlatform)
    w.u32(0).u32(0).u32(0).u32(0).fstring(h.Platform).u8(0).u8(0);
  return w.data();
}

}  // namespace netwriter

namespace netwriter {

using netstream::Header;
using netstream::Vec3;

void netGUIDBytes(ByteWriter& w, uint32_t guid, const std::string& path, uint32_t outer,
                  const std::string& outerPath) {
  // The outer chain comes before this object's own path and checksum. GUID 0 ends the chain, flags
  // 0 refer to an outer without repeating its path, and a given outerPath exports the outer in
  // full. That nested call passes no outer of its own, so the chain stops there.
  w.intPacked(guid).u8(1 | 2);
  if (outer == 0) {
    w.intPacked(0);
  } else if (outerPath.empty()) {
    w.intPacked(outer).u8(0);
  } else {
    netGUIDBytes(w, outer, outerPath);
  }
  w.fstring(path).u32(0xC0FFEE);
}

void netGUIDBits(BitWriter& w, uint32_t guid, const std::string& path, uint32_t outer,
                 const std::string& outerPath) {
  w.intPacked(guid).u8(1 | 2);
  if (outer == 0) {
    w.intPacked(0);
  } else if (outerPath.empty()) {
    w.intPacked(outer).u8(0);
  } else {
    netGUIDBits(w, outer, outerPath);
  }
  w.fstring(path).u32(0xC0FFEE);
}

std::vector<uint8_t> demoFrame(const Header& h, const Frame& f) {
  ByteWriter w;
  const bool fixes = h.HasLevelStreamingFixes();
  if (h.NetworkVersion >= netstream::HistoryMultipleLevels) w.u32(0);
  w.f32(f.time);
  // Below this version the frame's groups and guids are silently left out.
  if (h.NetworkVersion >= netstream::HistoryLevelStreamingFixes) {
    w.intPacked(uint32_t(f.groups.size()));
    for (const GroupExport& g : f.groups) {
      w.intPacked(g.index);
      if (!g.path.empty()) {
        w.intPacked(1).fstring(g.path).intPacked(g.numExports);
      } else {
        w.intPacked(0);
      }
      if (!g.field) {
        w.u8(0);
        continue;
      }
      w.u8(1).intPacked(g.field->handle).u32(0x1234);
      // The field name's form follows the engine version: name and type strings below 15, the name
      // string alone at 15, and a flagged name with a number from 16 on.
      if (h.EngineNetworkVersion < 15) {
        w.fstring(g.field->name).fstring("type");
      } else if (h.EngineNetworkVersion == 15) {
        w.fstring(g.field->name);
      } else {
        w.fname(g.field->name);
      }
    }
    w.intPacked(uint32_t(f.guids.size()));
    for (const GuidExport& e : f.guids) {
      // Built separately because its byte length has to precede it.
      ByteWriter blob;
      netGUIDBytes(blob, e.guid, e.path, e.outer, e.outerPath);
      w.i32(int32_t(blob.size())).bytes(blob.data());
    }
  }
  w.intPacked(uint32_t(f.streamingLevels.size()));
  for (const std::string& level : f.streamingLevels) {
    w.fstring(level);
    if (!fixes) w.fstring(level + "_ToLoad");
  }
  if (fixes) w.u64(0);
  for (const External& e : f.externals) {
    // The size is in bits, so 3 payload bytes write 24. A payload must not be empty, since size 0
    // is the marker that ends this list.
    w.intPacked(uint32_t(e.payload.size() * 8)).intPacked(e.guid).bytes(e.payload);
  }
  w.intPacked(0);
  if (h.HasGameSpecificFrameData()) w.u64(0);
  for (const auto& p : f.packets) {
    if (fixes) w.intPacked(0);
    // Packets must not be empty either: a zero size ends the packet list.
    w.i32(int32_t(p.size())).bytes(p);
  }
  if (fixes) w.intPacked(0);
  w.i32(0);
  return w.data();
}

std::vector<uint8_t> demoFrames(const Header& h, const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const Frame& f : frames) {
    auto b = demoFrame(h, f);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Header modernHeader() {
  Header h;
  h.NetworkVersion = 19;
  h.EngineNetworkVersion = 32;
  h.Changelist = 25784668;
  h.Branch = "++Game+Release-25.00";
  h.Flags = netstream::FlagClientRecorded | netstream::FlagHasStreamingFixes |
            netstream::FlagGameSpecificFrameData | netstream::FlagActorPrioritization |
            netstream::FlagAsyncRecorded;
  return h;
}

void bunch(BitWriter& w, int32_t ver, const BunchFields& b) {
  if (ver < 8) w.bit(false);
  // The open and close bits follow only when this combined bit is set.
  w.bit(b.open || b.close);
  if (b.open || b.close) w.bit(b.open).bit(b.close);
  if (ver >= 7) {
    if (b.close) w.serializedInt(b.closeReason, 15);
  } else if (b.close) {
    w.bit(false);
  }
  w.bit(false).bit(b.reliable);
  if (ver >= 3) {
    w.intPacked(b.ch);
  } else {
    w.serializedInt(b.ch, 10240);
  }
  w.bit(b.pkgMapExport).bit(b.mustBeMapped).bit(b.partial);
  if (b.partial) {
    w.bit(b.partialInitial);
    if (ver >= 36) w.bit(false);
    w.bit(b.partialFinal);
  }
  if (ver < 6) {
    w.serializedInt(0, 8);
  } else if (b.reliable || b.open) {
    // The set bit selects a name given by index, so no string follows.
    w.bit(true).intPacked(b.chNameIndex);
  }
  // The bound gives a fixed 14-bit size, so a payload may hold at most 16383 bits; larger sizes
  // would lose their high bits.
  w.serializedInt(uint32_t(b.payload.numBits()), 16384);
  w.append(b.payload);
}

void actorHeader(BitWriter& w, uint32_t actor, uint32_t archetype, int32_t ver) {
  w.intPacked(actor);
  // A zero or odd GUID ends the header here; only non-zero even GUIDs carry the archetype and
  // spawn fields.
  if (actor == 0 || actor % 2 == 1) return;
  w.intPacked(archetype);
  if (ver >= 5) w.intPacked(0);
  w.bit(false);  // location
  w.bit(false);  // rotation
  w.bit(false);  // scale
  w.bit(false);  // velocity
}

void actorBlock(BitWriter& w, const BitWriter& properties, bool hasRepLayout) {
  w.bit(hasRepLayout).bit(true).intPacked(uint32_t(properties.numBits())).append(properties);
}

Properties& Properties::add(uint32_t handle, const BitWriter& payload) {
  // Handles are shifted by one, so handle 4 with a 32-bit payload writes 5, 32, then the payload
  // bits.
  w_.intPacked(handle + 1).intPacked(uint32_t(payload.numBits())).append(payload);
  return *this;
}

void quantizedVector(BitWriter& w, const Vec3& v, double scale) {
  int64_t c[3] = {std::llround(v.X * scale), std::llround(v.Y * scale), std::llround(v.Z * scale)};
  unsigned n = 1;
  for (int64_t x : c) {
    uint64_t mag = uint64_t(x < 0 ? -x : x);
    // One bit beyond the magnitude holds the sign, and all components share the widest result. 1.5
    // at scale 100 is 150, which needs 8 bits, so n is 9.
    n = std::max(n, unsigned(std::bit_width(mag)) + 1);
  }
  // The width sits in the low six bits and 64 is the scaled flag: width 9 is written as 73.
  w.serializedInt(n | 64, 128);
  // The mask drops the sign extension above n bits; the separate case avoids an undefined shift by
  // 64.
  for (int64_t x : c) w.bits(uint64_t(x) & (n >= 64 ? ~0ull : (1ull << n) - 1), n);
}

void classicPackedVector(BitWriter& w, const Vec3& v, double scale, uint32_t maxBits) {
  int64_t c[3] = {std::llround(v.X * scale), std::llround(v.Y * scale), std::llround(v.Z * scale)};
  uint64_t mag = 0;
  for (int64_t x : c) mag = std::max(mag, uint64_t(x < 0 ? -x : x));
  // The smallest width whose bias 2^(bits + 1) covers the largest magnitude.
  uint32_t bits = std::clamp<uint32_t>(uint32_t(std::bit_width(mag)), 1, maxBits) - 1;
  w.serializedInt(bits, maxBits);
  // Adding the bias makes each component non-negative. For a largest magnitude of 150, bits is 7
  // and the bias 256, so -150 is stored as 106 in 9 bits. Magnitudes needing more than maxBits
  // bits do not fit.
  const int64_t bias = int64_t(1) << (bits + 1);
  for (int64_t x : c) w.bits(uint64_t(x + bias), bits + 2);
}

void levelVector(BitWriter& w, int32_t ver, const Vec3& v, double scale) {
  if (netstream::hasPackedVectors(ver)) return quantizedVector(w, v, scale);
  classicPackedVector(w, v, scale, scale == 100 ? 30 : 24);
}

BitWriter repMovement(int32_t ver, const Vec3& loc, double yaw, const Vec3& vel, bool shortRot) {
  BitWriter w;
  w.bit(false).bit(false);
  if (ver >= 25 && ver != 26) w.bit(false).bit(false);
  levelVector(w, ver, loc, 100);
  w.bit(false).bit(true);
  if (shortRot) {
    // Yaw becomes a fraction of a full turn, and the cast wraps it: 90 degrees gives 16384 here or
    // 64 in the byte form, and 360 gives 0.
    w.u16(uint16_t(std::llround(yaw * 65536 / 360)));
  } else {
    w.u8(uint8_t(std::llround(yaw * 256 / 360)));
  }
  w.bit(false);
  levelVector(w, ver, vel, 1);
  if (ver >= 35) w.bit(false);
  return w;
}

BitWriter uniqueId(const std::vector<uint8_t>& id) {
  BitWriter w;
  // The length has one byte, so an ID can be at most 255 bytes long.
  w.u8(1 | (5 << 3)).u8(uint8_t(id.size())).bytes(id);
  return w;
}

BitWriter stringPayload(std::string_view s) {
  BitWriter w;
  w.fstring(s);
  return w;
}

BitWriter packedPayload(uint32_t v) {
  BitWriter w;
  w.intPacked(v);
  return w;
}

std::vector<uint8_t> ownerBlob(uint32_t n, const Vec3& loc, const Vec3& rot, const Vec3& vel,
                               size_t recordSize) {
  ByteWriter w;
  w.u32(n);
  // Writes n + 1 numbers, one more than there are records: for n = 2 the blob starts 2, 0, 1, 2.
  for (uint32_t i = 0; i <= n; ++i) w.u32(i);
  for (uint32_t i = 0; i < n; ++i) {
    ByteWriter r;
    if (i == 0) {
      r.f64(loc.X).f64(loc.Y).f64(loc.Z).f64(rot.X).f64(rot.Y).f64(rot.Z);
      // Location and rotation take 48 bytes; six zero bytes and the velocity's 24 bring the record
      // to 78. Smaller records omit the velocity.
      if (recordSize >= 78) r.bytes(std::string(6, '\0')).f64(vel.X).f64(vel.Y).f64(vel.Z);
    }
    std::vector<uint8_t> rec = r.data();
    // Pads with zeros or cuts to recordSize, so records after the first are all zeros.
    rec.resize(recordSize, 0);
    w.bytes(rec);
  }
  return w.data();
}

}  // namespace netwriter
