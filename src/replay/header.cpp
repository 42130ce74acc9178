#include "replay/header.h"

#include <ctime>

#include <fmt/format.h>

#include "core/timefmt.h"

namespace replay {

// The function-local static hands each caller the same object, which comparison by identity needs.
const core::Error& ErrTruncated() {
  static const core::Error e = core::sentinel("truncated");
  return e;
}

core::TimePoint timestampFromTicks(int64_t ticks) {
  if (ticks <= 0) return core::kZeroTime;
  // Whole seconds and the 100 ns remainder since 1970 as read in UTC.
  int64_t since = ticks - kTicksEpoch;
  int64_t secs = since / 10000000;
  int64_t rem = since % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --secs;
  }
  // The clock keeps nanoseconds in 64 bits (about 1678 to 2262); leave room for the zone offset.
  if (secs < -9'000'000'000LL || secs > 9'000'000'000LL) return core::kZeroTime;
  std::time_t utc = static_cast<std::time_t>(secs);
  core::Calendar cal = core::utcCalendar(utc);
  if (!cal.ok) return core::kZeroTime;
  std::tm tm = cal.tm;
  // The same calendar reading in the local zone.
  tm.tm_isdst = -1;
  std::time_t local = mktime(&tm);
  using namespace std::chrono;
  return core::TimePoint(
      duration_cast<core::TimePoint::duration>(seconds(local) + nanoseconds(rem * 100)));
}

core::Result<Header> ParseHeader(Bytes buf) {
  wire::ByteCursor c(buf);
  Header h;
  // Says which field the data ran out in, so a cut file's error tells where it ends.
  auto truncated = [&](std::string_view field) {
    return core::fail(core::Error(
        fmt::format("truncated replay: the file ends at byte {} inside the replay header ({})",
                    buf.size(), field),
        ErrTruncated()));
  };

  h.Magic = c.ReadUint32();
  if (!c.Ok()) return truncated("its magic number");
  if (h.Magic != Magic) return core::failf("bad magic 0x{:08X}, want 0x{:08X}", h.Magic, Magic);

  h.FileVersion = c.ReadUint32();
  if (!c.Ok()) return truncated("its file version");
  if (h.FileVersion < kMinFileVersion)
    return core::failf("unsupported replay file version {}", h.FileVersion);

  if (h.FileVersion >= kCustomVersionsFileVersion) {
    int32_t count = c.ReadInt32();
    if (!c.Ok()) return truncated("its custom version count");
    if (static_cast<uint32_t>(count) > kMaxCustomVersions)
      return core::failf("implausible custom version count {}", count);
    h.CustomVersions.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      CustomVersion v;
      Bytes g = c.take(16);
      v.Version = c.ReadInt32();
      if (!c.Ok()) return truncated(fmt::format("custom version {} of {}", i + 1, count));
      std::copy(g.begin(), g.end(), v.GUID.begin());
      h.CustomVersions.push_back(v);
    }
  }

  h.LengthInMs = c.ReadUint32();
  h.NetworkVersion = c.ReadUint32();
  h.Changelist = c.ReadUint32();
  if (!c.Ok()) return truncated("its match length, network version and changelist");
  h.FriendlyName = c.ReadFString();
  if (!c.Ok()) return truncated("its friendly name");
  h.IsLive = c.ReadUint32() != 0;
  h.TimestampTicks = c.ReadInt64();
  h.Compressed = c.ReadUint32() != 0;
  h.Encrypted = c.ReadUint32() != 0;
  int32_t keyLen = c.ReadInt32();
  if (!c.Ok()) return truncated("its recording state, timestamp and encryption fields");
  // An AES key that the data ends inside was cut off; any other length that does not fit is not
  // a key at all.
  bool aesLength = keyLen == 16 || keyLen == 24 || keyLen == 32;
  if (keyLen >= 0 && static_cast<size_t>(keyLen) > c.Remaining() && aesLength)
    return truncated(fmt::format("its {}-byte encryption key", keyLen));
  if (keyLen < 0 || static_cast<size_t>(keyLen) > c.Remaining())
    return core::failf("implausible encryption key length {}", keyLen);
  Bytes key = c.take(static_cast<size_t>(keyLen));
  h.EncryptionKey.assign(key.begin(), key.end());
  h.KeyLen = keyLen;
  h.Timestamp = timestampFromTicks(h.TimestampTicks);
  h.Size = static_cast<int64_t>(c.Pos());
  return h;
}

}  // namespace replay
