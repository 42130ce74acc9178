// Test-only writer of network streams: bits, bytes and the structures the decoders read, so
// that a fixture shows one behaviour in a few bytes.
#pragma once

#include <cstdint>
#include <optional>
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

#include "netstream/vectors.h"

namespace netwriter {

// --- Frame level -----------------------------------------------------------------------------

struct FieldExport {
  uint32_t handle = 0;
  std::string name;
};
// One entry of a frame's field exports: the group's path (written with the export marker when
// path is not empty, else looked up by index) and at most one field.
struct GroupExport {
  uint32_t index = 0;
  std::string path;
  uint32_t numExports = 0;
  std::optional<FieldExport> field;
};
// One object path exported by GUID, with an optional outer already exported or exported here.
struct GuidExport {
  uint32_t guid = 0;
  std::string path;
  uint32_t outer = 0;
  std::string outerPath;  // exported along with the outer when not empty
};
struct External {
  uint32_t guid = 0;
  std::vector<uint8_t> payload;
};
struct Frame {
  float time = 0;
  std::vector<std::string> streamingLevels;
  std::vector<GroupExport> groups;
  std::vector<GuidExport> guids;
  std::vector<External> externals;
  std::vector<std::vector<uint8_t>> packets;
};

// One demo frame laid out for the header's versions and flags.
std::vector<uint8_t> demoFrame(const netstream::Header& h, const Frame& f);
// A whole chunk of frames.
std::vector<uint8_t> demoFrames(const netstream::Header& h, const std::vector<Frame>& frames);

// A network GUID with its export (flags has-path and has-checksum), in bytes or bits.
void netGUIDBytes(ByteWriter& w, uint32_t guid, const std::string& path, uint32_t outer = 0,
                  const std::string& outerPath = {});
void netGUIDBits(BitWriter& w, uint32_t guid, const std::string& path, uint32_t outer = 0,
                 const std::string& outerPath = {});

// A header whose layout matches the 2023 recordings (version 19, engine 32, streaming fixes,
// game-specific frame data).
netstream::Header modernHeader();

// --- Packet level ----------------------------------------------------------------------------

struct BunchFields {
  uint32_t ch = 0;
  bool open = false, close = false, reliable = false;
  uint32_t closeReason = 0;
  bool pkgMapExport = false, mustBeMapped = false;
  bool partial = false, partialInitial = false, partialFinal = false;
  uint32_t chNameIndex = 8;  // "Actor", written when reliable or opening
  BitWriter payload;
};
void bunch(BitWriter& packet, int32_t engineVersion, const BunchFields& b);

// A dynamic actor's header without spawn vectors (archetype, level 0, no location or rotation,
// no scale or velocity).
void actorHeader(BitWriter& w, uint32_t actorGUID, uint32_t archetypeGUID, int32_t engineVersion);
// A content block for the actor itself.
void actorBlock(BitWriter& w, const BitWriter& properties, bool hasRepLayout = true);

// A property list: the leading bit, then (handle + 1, bits, payload) per property.
class Properties {
 public:
  Properties() { w_.bit(false); }
  Properties& add(uint32_t handle, const BitWriter& payload);
  const BitWriter& bits() const { return w_; }

 private:
  BitWriter w_;
};

// A quantized vector with the scaled flag, wide enough for the values.
void quantizedVector(BitWriter& w, const netstream::Vec3& v, double scale);
// The classic packed vector of versions before 23 (and 26), in the smallest width that holds it.
void classicPackedVector(BitWriter& w, const netstream::Vec3& v, double scale, uint32_t maxBits);
// The vector of a quantization level (scale 1, 10 or 100) in the form the version uses.
void levelVector(BitWriter& w, int32_t ver, const netstream::Vec3& v, double scale);
// Replicated movement for engine versions 25–34 (no server frame or handle, no acceleration
// bit below 35).
BitWriter repMovement(int32_t engineVersion, const netstream::Vec3& loc, double yawDegrees,
                      const netstream::Vec3& vel, bool shortRotation);
// An encoded unique ID of the given bytes.
BitWriter uniqueId(const std::vector<uint8_t>& id);
BitWriter stringPayload(std::string_view s);
BitWriter packedPayload(uint32_t v);

// An external owner payload of n records whose first holds these values.
std::vector<uint8_t> ownerBlob(uint32_t n, const netstream::Vec3& loc, const netstream::Vec3& rot,
                               const netstream::Vec3& vel, size_t recordSize = 78);

}  // namespace netwriter
