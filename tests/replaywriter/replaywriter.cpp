/*
 * Builds synthetic replay files byte by byte. Buf appends primitive values, and the free functions
 * use it to lay out the header, chunks, event bodies and event plaintexts. Replay ties them
 * together: its event methods encode a plaintext, encrypt it under the header's key, wrap it in an
 * event body and a chunk, and append that to the body. bytes() puts the header in front at the
 * end. Sizes and counts are normally derived from the data, but some can be overridden to produce
 * inconsistent files.
 */
#include "replaywriter.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace replaywriter {

namespace {
// Copies the value in the machine's own byte order, which gives the little-endian layout on
// little-endian machines.
template <class T>
void put(Bytes& b, T v) {
  uint8_t tmp[sizeof(T)];
  std::memcpy(tmp, &v, sizeof(T));
  b.insert(b.end(), tmp, tmp + sizeof(T));
}
uint8_t hexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  throw std::invalid_argument("replaywriter: bad hex digit");
}
}  // namespace

Buf& Buf::u8(uint8_t v) {
  return b_.push_back(v), *this;
}
Buf& Buf::u32(uint32_t v) {
  return put(b_, v), *this;
}
Buf& Buf::i32(int32_t v) {
  return put(b_, v), *this;
}
Buf& Buf::i64(int64_t v) {
  return put(b_, v), *this;
}
Buf& Buf::f32(float v) {
  return put(b_, v), *this;
}
Buf& Buf::f64(double v) {
  return put(b_, v), *this;
}
Buf& Buf::bytes(std::span<const uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
Buf& Buf::bytes(std::string_view b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
// The stored length includes the terminating zero: "abc" becomes the length 4, three characters
// and a zero, 8 bytes in all.
Buf& Buf::fstring(std::string_view s) {
  if (s.empty()) return i32(0);
  i32(static_cast<int32_t>(s.size() + 1));
  bytes(s);
  return u8(0);
}
// The negative length counts 16-bit units, not bytes: two units give -3 and then 6 bytes. Unlike
// in fstring(), empty text still writes its terminator, with length -1.
Buf& Buf::fstring16(std::u16string_view s) {
  i32(-static_cast<int32_t>(s.size() + 1));
  for (char16_t u : s) {
    u8(static_cast<uint8_t>(u & 0xFF));
    u8(static_cast<uint8_t>(u >> 8));
  }
  u8(0);
  return u8(0);
}

// The bytes rise in steps of 7 from 0x10 to 0xE9 (16 + 7 * 31 = 233), so they all differ and none
// overflows.
Bytes testKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x10 + 7 * i);
  return k;
}

// Flags take four bytes each. The key is written whatever the encrypted flag says, and the two
// overrides change only the stored numbers, not the data that follows them.
Bytes header(const HeaderFields& h) {
  Buf b;
  b.u32(h.magic).u32(h.fileVersion);
  if (h.fileVersion >= 7) {
    b.i32(h.countOverride.value_or(static_cast<int32_t>(h.customVersions.size())));
    for (const auto& v : h.customVersions) b.bytes(v.GUID).i32(v.Version);
  }
  b.u32(h.lengthMs).u32(h.networkVersion).u32(h.changelist).fstring(h.friendlyName);
  b.u32(h.isLive ? 1 : 0).i64(h.ticks).u32(h.compressed ? 1 : 0).u32(h.encrypted ? 1 : 0);
  b.i32(h.keyLenOverride.value_or(static_cast<int32_t>(h.key.size()))).bytes(h.key);
  return b.take();
}

// The stored size leaves out the eight bytes of type and size: a body of 5 bytes makes a chunk of
// 13.
Bytes chunk(uint32_t type, std::span<const uint8_t> body) {
  Buf b;
  b.u32(type).i32(static_cast<int32_t>(body.size())).bytes(body);
  return b.take();
}

Bytes eventBody(std::string_view id, std::string_view group, std::string_view metadata,
                uint32_t time1, uint32_t time2, std::span<const uint8_t> payload) {
  Buf b;
  b.fstring(id).fstring(group).fstring(metadata).u32(time1).u32(time2);
  b.i32(static_cast<int32_t>(payload.size())).bytes(payload);
  return b.take();
}

Bytes encrypt(std::span<const uint8_t> plain, std::span<const uint8_t> key, bool pad) {
  Bytes in(plain.begin(), plain.end());
  if (pad) {
    // Whole blocks still get a full block of padding: 12 bytes gain 4 bytes of value 4, while 48
    // bytes gain 16 and end up as 64.
    uint8_t p = static_cast<uint8_t>(16 - in.size() % 16);
    in.insert(in.end(), p, p);
  }
  if (in.size() % 16 != 0) throw std::invalid_argument("replaywriter: plaintext not whole blocks");
  // Other key sizes fall through to AES-256 here, but the check below rejects them before the
  // cipher is used.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("replaywriter: key size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(in.size());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("replaywriter: cipher");
  // The input is whole blocks by now. With OpenSSL's own padding on, the last block would be held
  // back for a final call that is not made here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (!in.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    throw std::runtime_error("replaywriter: encrypt");
  return out;
}

Bytes replayData(const Bytes& key, int32_t rawSize, const Bytes& comp, int32_t compSize) {
  Buf plain;
  // Only a negative compSize is replaced by the true size, so 0 is stored as given.
  plain.i32(rawSize).i32(compSize < 0 ? static_cast<int32_t>(comp.size()) : compSize).bytes(comp);
  Bytes p = plain.take();
  // Zeros fill the last block: 10 compressed bytes plus the two sizes make 18, which grows to 32.
  // The stored size tells where the real data ends.
  p.resize((p.size() + 15) / 16 * 16);
  // These 16 bytes go in front unencrypted.
  Bytes body(16, 0xEE);
  Bytes enc = encrypt(p, key, false);
  body.insert(body.end(), enc.begin(), enc.end());
  return body;
}

// Two digits make one byte, so "a1" gives 0xA1. The length is not checked; 32 digits give the 16
// bytes, and a bad digit throws.
Id epicId(std::string_view hex32) {
  Id id;
  id.encoding = 0x11;
  for (size_t i = 0; i + 1 < hex32.size(); i += 2)
    id.raw.push_back(static_cast<uint8_t>(hexNibble(hex32[i]) << 4 | hexNibble(hex32[i + 1])));
  return id;
}

Id botId(std::string_view name) {
  Id id;
  id.encoding = 0x00;
  id.raw.assign(name.begin(), name.end());
  return id;
}

// Flags of 2 give the encoding 0x1A. With 0 or 1, writeId() would also write a length byte of
// zero.
Id noneId(uint8_t flags) {
  return Id{static_cast<uint8_t>(0x18 | (flags & 7)), {}};
}

namespace {
void writeId(Buf& b, const Id& id) {
  b.u8(id.encoding);
  // The low three bits decide: above 1 the encoding byte stands alone. Otherwise a one-byte length
  // follows, so raw must stay within 255 bytes.
  if ((id.encoding & 7) > 1) return;
  b.u8(static_cast<uint8_t>(id.raw.size())).bytes(id.raw);
}
// Ten numbers, of which only the fifth to seventh vary with pos: 80 bytes as doubles, 40 as
// floats.
void writeTransform(Buf& b, const replay::Vec& pos, bool floats) {
  for (double v : {0.0, 0.0, 0.0, 1.0, pos.X, pos.Y, pos.Z, 1.0, 1.0, 1.0}) {
    if (floats) {
      b.f32(static_cast<float>(v));
    } else {
      b.f64(v);
    }
  }
}
}  // namespace

// The ids begin after 5 bytes and two transforms, at offset 165 with doubles or 85 with floats.
// Victim comes before killer in both pairs.
Bytes elimPlain(const ElimFields& e) {
  Buf b;
  b.i32(e.version).u8(0);
  writeTransform(b, e.victimPos, e.floatTransforms);
  writeTransform(b, e.killerPos, e.floatTransforms);
  writeId(b, e.victim);
  writeId(b, e.killer);
  b.u8(e.weapon).u8(e.knocked ? 1 : 0).bytes(e.tail);
  return b.take();
}

// Fields are identified by position alone, so the order of these calls is the format. Accuracy is
// the only float.
Bytes statsPlain(const replay::MatchStats& s) {
  Buf b;
  b.u32(s.Unknown0).f32(s.Accuracy).i32(s.Assists).i32(s.Eliminations).i32(s.WeaponDamage);
  b.i32(s.OtherDamage).i32(s.Revives).i32(s.DamageTaken).i32(s.DamageToStructures);
  b.i32(s.MaterialsGathered).i32(s.MaterialsUsed).i32(s.TotalTraveled);
  return b.take();
}

Bytes teamStatsPlain(const replay::MatchTeamStats& t) {
  Buf b;
  b.u32(t.Unknown0).i32(t.Position).i32(t.TotalPlayers);
  return b.take();
}

Replay& Replay::chunk(uint32_t type, std::span<const uint8_t> body) {
  // The qualified name is needed because the member function hides the free one.
  Bytes c = replaywriter::chunk(type, body);
  body_.insert(body_.end(), c.begin(), c.end());
  return *this;
}

Replay& Replay::event(std::string_view group, std::string_view metadata, uint32_t timeMs,
                      std::span<const uint8_t> plain) {
  // Ids run event0, event1 and so on within one replay. chunk() and raw() do not advance the
  // counter.
  std::string id = "event" + std::to_string(events_++);
  return chunk(replay::ChunkEvent,
               eventBody(id, group, metadata, timeMs, timeMs, encrypt(plain, h_.key)));
}

Replay& Replay::elim(uint32_t timeMs, const ElimFields& e) {
  return event("playerElim", "", timeMs, elimPlain(e));
}
// The group name is written a second time as metadata, whereas elim() leaves the metadata empty.
Replay& Replay::stats(uint32_t timeMs, const replay::MatchStats& s) {
  return event("AthenaMatchStats", "AthenaMatchStats", timeMs, statsPlain(s));
}
Replay& Replay::teamStats(uint32_t timeMs, const replay::MatchTeamStats& t) {
  return event("AthenaMatchTeamStats", "AthenaMatchTeamStats", timeMs, teamStatsPlain(t));
}
Replay& Replay::raw(std::span<const uint8_t> b) {
  body_.insert(body_.end(), b.begin(), b.end());
  return *this;
}

// Leaves the replay unchanged, so more can be added afterwards and the file built again.
Bytes Replay::bytes() const {
  Bytes out = header(h_);
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

std::string Replay::str() const {
  Bytes b = bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace replaywriter
