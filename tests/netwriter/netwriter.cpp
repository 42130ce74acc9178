#include "netwriter/netwriter.h"

#include <bit>
#include <cstring>

namespace netwriter {

BitWriter& BitWriter::bit(bool b) {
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
  do {
    uint8_t b = uint8_t((v & 0x7F) << 1);
    v >>= 7;
    if (v) b |= 1;
    u8(b);
  } while (v);
  return *this;
}

BitWriter& BitWriter::fstring(std::string_view s) {
  if (s.empty()) return i32(0);
  i32(int32_t(s.size() + 1));
  bytes(s);
  return u8(0);
}

BitWriter& BitWriter::fstring16(const std::vector<uint16_t>& units) {
  i32(-int32_t(units.size() + 1));
  for (uint16_t u : units) u16(u);
  return u16(0);
}

BitWriter& BitWriter::append(const BitWriter& w) {
  for (size_t i = 0; i < w.bits_; ++i) bit((w.buf_[i >> 3] >> (i & 7)) & 1);
  return *this;
}

std::vector<uint8_t> BitWriter::packet() const {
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
  do {
    uint8_t b = uint8_t((v & 0x7F) << 1);
    v >>= 7;
    if (v) b |= 1;
    u8(b);
  } while (v);
  return *this;
}

ByteWriter& ByteWriter::fstring(std::string_view s) {
  if (s.empty()) return i32(0);
  i32(int32_t(s.size() + 1));
  bytes(s);
  return u8(0);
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
  w.u32(networkMagic).u32(h.NetworkVersion);
  if (h.NetworkVersion >= HistoryUseCustomVersion) {
    w.u32(customVersions);
    for (uint32_t i = 0; i < customVersions; ++i) w.bytes(std::string(16, char(i))).u32(i);
  }
  w.u32(h.NetworkChecksum).u32(h.EngineNetworkVersion).u32(h.GameNetworkProtocolVersion);
  if (h.NetworkVersion >= HistoryHeaderGUID) {
    for (size_t i = 0; i < 16; ++i) {
      auto hex = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); };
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
