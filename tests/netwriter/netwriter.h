// Test-only writer of network streams: bits, bytes and the structures the decoders read, so
// that a fixture shows one behaviour in a few bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netstream/header.h"

namespace netwriter {

// Writes bits least significant first, the way the bit reader reads them.
class BitWriter {
 public:
  BitWriter& bit(bool b);
  BitWriter& bits(uint64_t v, unsigned n);
  BitWriter& u8(uint8_t v) { return bits(v, 8); }
  BitWriter& u16(uint16_t v) { return bits(v, 16); }
  BitWriter& u32(uint32_t v) { return bits(v, 32); }
  BitWriter& i32(int32_t v) { return bits(uint32_t(v), 32); }
  BitWriter& u64(uint64_t v) { return bits(v, 64); }
  BitWriter& f32(float v);
  BitWriter& f64(double v);
  BitWriter& bytes(std::string_view b);
  BitWriter& bytes(const std::vector<uint8_t>& b) {
    return bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  // The engine's bounded integer (the value must be below max).
  BitWriter& serializedInt(uint32_t v, uint32_t max);
  BitWriter& intPacked(uint32_t v);
  // An 8-bit string with its terminator (length = size + 1); empty text as length 0.
  BitWriter& fstring(std::string_view s);
  // A UTF-16 string of the given code units with its terminator.
  BitWriter& fstring16(const std::vector<uint16_t>& units);
  // All bits of another writer.
  BitWriter& append(const BitWriter& w);

  size_t numBits() const { return bits_; }
  const std::vector<uint8_t>& data() const { return buf_; }
  // The bits followed by the packet end marker (one set bit), padded to whole bytes.
  std::vector<uint8_t> packet() const;

 private:
  std::vector<uint8_t> buf_;
  size_t bits_ = 0;
};

// Little-endian bytes, the way the byte reader reads them.
class ByteWriter {
 public:
  ByteWriter& u8(uint8_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& i32(int32_t v) { return u32(uint32_t(v)); }
  ByteWriter& u64(uint64_t v);
  ByteWriter& f32(float v);
  ByteWriter& f64(double v);
  ByteWriter& bytes(std::string_view b);
  ByteWriter& bytes(const std::vector<uint8_t>& b) {
    return bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  ByteWriter& intPacked(uint32_t v);
  ByteWriter& fstring(std::string_view s);
  // A plain (not hard-coded) name with its number.
  ByteWriter& fname(std::string_view s);
  ByteWriter& hardcodedName(uint32_t index);

  const std::vector<uint8_t>& data() const { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// A header chunk holding h's fields for h.NetworkVersion, with `customVersions` entries in the
// custom version table and the given game-specific strings.
std::vector<uint8_t> headerChunk(const netstream::Header& h, uint32_t customVersions = 0,
                                 const std::vector<std::string>& gameSpecific = {});

}  // namespace netwriter
