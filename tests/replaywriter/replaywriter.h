// Test-only writer of synthetic replay files: header, chunks and encrypted events, so that a
// fixture shows its fault in a few bytes.
//
//   replaywriter::Replay r;                       // file version 7, a fixed 32-byte key
//   r.elim(61000, {.victim = epicId(...), .killer = botId("Bot"), .victimPos = {1, 2, 3}});
//   r.stats(900000, {.Eliminations = 2});
//   std::string file = r.str();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replay/events.h"
#include "replay/header.h"

namespace replaywriter {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder.
class Buf {
 public:
  Buf& u8(uint8_t v);
  Buf& u32(uint32_t v);
  Buf& i32(int32_t v);
  Buf& i64(int64_t v);
  Buf& f32(float v);
  Buf& f64(double v);
  Buf& bytes(std::span<const uint8_t> b);
  Buf& bytes(std::string_view b);
  // 8-bit engine string with its terminating zero (length = size + 1); empty text as length 0.
  Buf& fstring(std::string_view s);
  // UTF-16 engine string of the given code units plus a terminating NUL (negative length).
  Buf& fstring16(std::u16string_view s);
  const Bytes& data() const { return b_; }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

// A fixed 32-byte test key.
Bytes testKey();

struct HeaderFields {
  uint32_t magic = replay::Magic;
  uint32_t fileVersion = 7;
  // Written only for file versions of 7 and above; countOverride replaces the stored count.
  std::vector<replay::CustomVersion> customVersions;
  std::optional<int32_t> countOverride;
  uint32_t lengthMs = 600000;
  uint32_t networkVersion = 17;
  uint32_t changelist = 26150000;
  std::string friendlyName = "Unsaved Replay";
  bool isLive = false;
  int64_t ticks = 638300000000000000LL;  // 2023-09-07
  bool compressed = true;
  bool encrypted = true;
  Bytes key = testKey();
  std::optional<int32_t> keyLenOverride;
};
Bytes header(const HeaderFields& h);

// Chunk framing: type, body size, body.
Bytes chunk(uint32_t type, std::span<const uint8_t> body);
// Event chunk body: id, group, metadata, two times, payload size, payload.
Bytes eventBody(std::string_view id, std::string_view group, std::string_view metadata,
                uint32_t time1, uint32_t time2, std::span<const uint8_t> payload);
// AES-ECB under key; with pad, PKCS#7 padding to whole blocks first (otherwise the plaintext
// must already be whole blocks).
Bytes encrypt(std::span<const uint8_t> plain, std::span<const uint8_t> key, bool pad = true);
// A replay-data chunk body: 16 uninterpreted bytes, then the sizes and the compressed bytes,
// encrypted under key. compSize < 0 stores the true size of comp.
Bytes replayData(const Bytes& key, int32_t rawSize, const Bytes& comp, int32_t compSize = -1);

// Player ids as stored in an elimination.
struct Id {
  uint8_t encoding = 0x11;  // flags 1, type 2
  Bytes raw;
};
Id epicId(std::string_view hex32);  // flags 1 with the 16 bytes of the hex text
Id botId(std::string_view name);    // flags 0 with the name's bytes
Id noneId(uint8_t flags = 2);       // flags 2..7: no bytes follow

struct ElimFields {
  Id victim;
  Id killer = noneId();
  replay::Vec victimPos;
  replay::Vec killerPos;
  uint8_t weapon = 0;
  bool knocked = false;
  int32_t version = 3;
  Bytes tail;
  bool floatTransforms = false;  // the older layout: transforms as 32-bit floats
};
Bytes elimPlain(const ElimFields& e);
Bytes statsPlain(const replay::MatchStats& s);          // 48 bytes
Bytes teamStatsPlain(const replay::MatchTeamStats& t);  // 12 bytes

// A whole replay: a header, then chunks in the order added.
class Replay {
 public:
  explicit Replay(HeaderFields h = {}) : h_(std::move(h)) {}
  const HeaderFields& fields() const { return h_; }

  Replay& chunk(uint32_t type, std::span<const uint8_t> body);
  // An event chunk whose payload is the plaintext encrypted (and padded) with the header's key.
  Replay& event(std::string_view group, std::string_view metadata, uint32_t timeMs,
                std::span<const uint8_t> plain);
  Replay& elim(uint32_t timeMs, const ElimFields& e);
  Replay& stats(uint32_t timeMs, const replay::MatchStats& s);
  Replay& teamStats(uint32_t timeMs, const replay::MatchTeamStats& t);
  // Bytes appended as they are (damage, stray tails).
  Replay& raw(std::span<const uint8_t> b);

  Bytes bytes() const;
  std::string str() const;

 private:
  HeaderFields h_;
  Bytes body_;
  int events_ = 0;
};

}  // namespace replaywriter
