// The replay file's header: magic, versions, match length, title, recording state, timestamp
// and the encryption key of the event and replay-data chunks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "wire/bytecursor.h"

namespace replay {

using wire::asBytes;
using wire::Bytes;

inline constexpr uint32_t Magic = 0x1CA2E27F;
// Ticks (100 ns) from 0001-01-01 to 1970-01-01.
inline constexpr int64_t kTicksEpoch = 621355968000000000LL;
inline constexpr uint32_t kMaxCustomVersions = 128;
// The custom-version table exists from this file version on; older files go straight on to the
// match length. Files below kMinFileVersion predate the encryption fields and are refused.
inline constexpr uint32_t kCustomVersionsFileVersion = 7;
inline constexpr uint32_t kMinFileVersion = 6;

// "truncated": a read ran past the end of its buffer. Compared by identity.
const core::Error& ErrTruncated();

struct CustomVersion {
  std::array<uint8_t, 16> GUID{};
  int32_t Version = 0;
};

struct Header {
  uint32_t Magic = 0;
  uint32_t FileVersion = 0;
  std::vector<CustomVersion> CustomVersions;
  uint32_t LengthInMs = 0;
  uint32_t NetworkVersion = 0;
  uint32_t Changelist = 0;
  std::string FriendlyName;
  bool IsLive = false;
  int64_t TimestampTicks = 0;
  core::TimePoint Timestamp = core::kZeroTime;
  bool Compressed = false;
  bool Encrypted = false;
  std::vector<uint8_t> EncryptionKey;  // never logged or serialised
  int KeyLen = 0;
  int64_t Size = 0;
};

// Parses the header at the start of buf; buf may be just a prefix of the file. A buffer that
// ends inside the header gives ErrTruncated.
core::Result<Header> ParseHeader(Bytes buf);
inline core::Result<Header> ParseHeader(std::string_view buf) {
  return ParseHeader(asBytes(buf));
}

// The recording time denoted by the header's ticks: the calendar reading they give, taken as
// local wall-clock time. Zero or negative ticks, and readings the clock cannot hold, give the zero
// time.
core::TimePoint timestampFromTicks(int64_t ticks);

}  // namespace replay
