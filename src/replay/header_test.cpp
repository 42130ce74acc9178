/*
 * Builds replay headers in memory with replaywriter, feeds them to ParseHeader and compares the
 * parsed fields or the exact error text. The cases cover a full header, cuts at every length, the
 * custom-version table, the magic and key length, the string encodings and the reading of ticks as
 * local time. HeaderFields supplies defaults, so a test sets just the fields it is about, and its
 * override members let a declared count or length disagree with the bytes really written.
 */
#include "replay/header.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "replaywriter.h"

namespace replay {
namespace {

using replaywriter::Bytes;
using replaywriter::HeaderFields;

// Takes its buffer by value, so the caller's bytes stay as they were and only the returned copy
// grows.
Bytes withTail(Bytes b, size_t extra) {
  b.insert(b.end(), extra, 0xAB);
  return b;
}

TEST(ParseHeader, ReadsEveryField) {
  HeaderFields s;
  s.customVersions = {CustomVersion{{1, 2, 3}, 42}};
  s.lengthMs = 1234;
  s.networkVersion = 17;
  s.changelist = 26150000;
  s.friendlyName = "Unsaved Replay";
  s.isLive = true;
  s.compressed = true;
  s.encrypted = false;
  Bytes file = withTail(replaywriter::header(s), 5);  // chunk bytes behind it are not read
  // The argument is a temporary copy that is gone after this statement. The checks below may still
  // read the result because Header owns its strings and vectors.
  auto h = ParseHeader(Bytes(file));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->Magic, Magic);
  EXPECT_EQ(h->FileVersion, 7u);
  ASSERT_EQ(h->CustomVersions.size(), 1u);
  EXPECT_EQ(h->CustomVersions[0].GUID[2], 3);
  EXPECT_EQ(h->CustomVersions[0].Version, 42);
  EXPECT_EQ(h->LengthInMs, 1234u);
  EXPECT_EQ(h->NetworkVersion, 17u);
  EXPECT_EQ(h->Changelist, 26150000u);
  EXPECT_EQ(h->FriendlyName, "Unsaved Replay");
  EXPECT_TRUE(h->IsLive);
  EXPECT_TRUE(h->Compressed);
  EXPECT_FALSE(h->Encrypted);
  EXPECT_EQ(h->EncryptionKey, replaywriter::testKey());
  EXPECT_EQ(h->KeyLen, 32);
  // Size counts the header alone, so the five tail bytes are taken off again. Walk starts its
  // first chunk at this value, which makes an error of one byte here shift the whole chunk list.
  EXPECT_EQ(h->Size, static_cast<int64_t>(file.size() - 5));
}

TEST(ParseHeader, EveryPrefixIsTruncated) {
  // Version 6 has no custom-version table and version 7 has one, so the cuts fall inside both
  // layouts, including within the two table entries.
  for (uint32_t fv : {6u, 7u}) {
    HeaderFields s;
    s.fileVersion = fv;
    s.customVersions = {CustomVersion{}, CustomVersion{}};
    Bytes full = replaywriter::header(s);
    // The uncut header must parse first; otherwise the failures below could come from something
    // other than the cut.
    ASSERT_TRUE(ParseHeader(Bytes(full)));
    for (size_t n = 0; n < full.size(); ++n) {
      auto h = ParseHeader(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
      // A cut has to be told apart from damage at every length, since callers test for
      // ErrTruncated by identity.
      ASSERT_FALSE(h) << "prefix " << n;
      // A cut inside the key itself is a truncation too, and says so.
      if (n >= full.size() - 32) {
        EXPECT_EQ(h.error().text(),
                  fmt::format("truncated replay: the file ends at byte {} inside the replay "
                              "header (its 32-byte encryption key)",
                              n));
      }
      // The identity must hold even where the text is more specific, as it is for cuts in the key,
      // so that error has to keep ErrTruncated within it.
      EXPECT_TRUE(h.error().is(ErrTruncated())) << "prefix " << n << ": " << h.error().text();
    }
  }
}

TEST(ParseHeader, FileVersionsAndCustomVersionTable) {
  // Version 6 files carry no table: the match length follows the file version directly.
  HeaderFields v6;
  v6.fileVersion = 6;
  v6.customVersions = {CustomVersion{}};  // ignored by the writer for version 6
  v6.lengthMs = 777;
  auto h6 = ParseHeader(Bytes(replaywriter::header(v6)));
  ASSERT_TRUE(h6) << h6.error().text();
  EXPECT_TRUE(h6->CustomVersions.empty());
  EXPECT_EQ(h6->LengthInMs, 777u);

  // The count is judged by the limit of 128 and not by the bytes present: the 129 entries of the
  // refused case are all really written, so running out of data cannot be the cause. A count of -1
  // must be refused as a number, with its sign kept in the message. Version 8 shows that later
  // versions are read with the table too.
  struct Case {
    uint32_t fileVersion;
    std::optional<int32_t> count;
    size_t tableEntries;
    std::string err;  // empty: accepted
  } cases[] = {
      {5, std::nullopt, 0, "unsupported replay file version 5"},
      {0, std::nullopt, 0, "unsupported replay file version 0"},
      {7, 128, 128, ""},
      {7, 129, 129, "implausible custom version count 129"},
      {7, -1, 0, "implausible custom version count -1"},
      {8, 0, 0, ""},
  };
  for (const auto& c : cases) {
    HeaderFields s;
    s.fileVersion = c.fileVersion;
    s.customVersions.resize(c.tableEntries);
    // Left unset, the override does not interfere; a set value such as -1 replaces the count that
    // would match the entries.
    s.countOverride = c.count;
    auto h = ParseHeader(Bytes(replaywriter::header(s)));
    if (c.err.empty()) {
      ASSERT_TRUE(h) << c.fileVersion << ": " << h.error().text();
      EXPECT_EQ(h->CustomVersions.size(), c.tableEntries);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text(), c.err);
    }
  }
}

TEST(ParseHeader, MagicAndKeyLength) {
  HeaderFields bad;
  bad.magic = 0xDEADBEEF;
  auto h = ParseHeader(Bytes(replaywriter::header(bad)));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "bad magic 0xDEADBEEF, want 0x1CA2E27F");

  // The key length is checked against the bytes that follow, chunk bytes included.
  struct Case {
    // The default header ends in a 32-byte key. Declaring 33 with nothing behind it is one byte
    // too many, while 40 fits once 8 extra bytes follow (32 + 8). A length of 0 is accepted and
    // gives an empty key.
    int32_t keyLen;
    size_t extra;
    bool ok;
  } cases[] = {{32, 0, true}, {33, 0, false}, {40, 8, true}, {-1, 0, false}, {0, 32, true}};
  for (const auto& c : cases) {
    HeaderFields s;
    s.keyLenOverride = c.keyLen;
    auto r = ParseHeader(Bytes(withTail(replaywriter::header(s), c.extra)));
    EXPECT_EQ(r.has_value(), c.ok) << c.keyLen;
    if (!c.ok) {
      // A length other than 32 that does not fit is called implausible, whereas 32 with too few
      // bytes behind it is reported as a truncation in the prefix test.
      EXPECT_EQ(r.error().text(), fmt::format("implausible encryption key length {}", c.keyLen));
    } else {
      EXPECT_EQ(r->EncryptionKey.size(), static_cast<size_t>(c.keyLen));
    }
  }
}

TEST(ParseHeader, FriendlyNameForms) {
  // Writes a header by hand around the raw name bytes, so that a test controls the string's length
  // prefix itself. File version 6 keeps the table out: three zero words follow the version, then
  // the name, then live flag, ticks, two flags and a key length of 0.
  auto nameOf = [](replaywriter::Buf tail) -> core::Result<std::string> {
    replaywriter::Buf b;
    b.u32(Magic).u32(6).u32(0).u32(0).u32(0).bytes(tail.data());
    b.u32(0).i64(0).u32(0).u32(0).i32(0);
    auto h = ParseHeader(Bytes(b.data()));
    if (!h) return core::fail(h.error());
    return h->FriendlyName;
  };
  replaywriter::Buf ascii;
  // The prefix counts all 6 bytes, yet the name ends at the first NUL. The parser must still step
  // over the remaining bytes, or the fields behind would be read from the wrong place.
  ascii.i32(6).bytes(std::string_view("ab\0cd\0", 6));
  EXPECT_EQ(nameOf(ascii).value(), "ab");
  replaywriter::Buf wide;
  // The last character lies outside the 16-bit range and needs a surrogate pair, which must come
  // out as one UTF-8 character.
  wide.fstring16(u"h\u00e9\U0001F600");
  EXPECT_EQ(nameOf(wide).value(), "h\u00e9\U0001F600");
  replaywriter::Buf lone;  // an unpaired high surrogate, then text, then NUL and more text
  // The literal is split because a hex escape takes every hex digit that follows it: written in
  // one piece, the b would become part of the escape.
  lone.fstring16(std::u16string(u"a\xD800"
                                u"b") +
                 u'\0' + u"zz");
  EXPECT_EQ(nameOf(lone).value(), "a\uFFFDb");
  replaywriter::Buf empty;
  empty.i32(0);
  EXPECT_EQ(nameOf(empty).value(), "");
  replaywriter::Buf huge;
  // INT32_MIN is the one int32 whose negation overflows, so a reader that simply flips the sign of
  // a negative length fails here.
  huge.i32(INT32_MIN);
  auto h = nameOf(huge);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrTruncated()));
}

class LocalZone : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Windows' C runtime reads only "NAME[+-]h[DST]" zones (with the United States' rules).
  testsupport::ScopedEnv zone_{"TZ", "EST5EDT"};
#else
  testsupport::ScopedEnv zone_{"TZ", "America/New_York"};
#endif
};

// The zone is set while the fixture is constructed, before the body runs, because the conversion
// depends on the process's local zone. With a zone away from UTC, a reading taken as UTC would
// show a different offset and fail.
TEST_F(LocalZone, TicksAreALocalWallClockReading) {
  // 2023-09-07 12:34:56.5 as ticks; read as New York time (UTC-4 in September).
  int64_t ticks = kTicksEpoch + (int64_t{1694090096} * 10000000) + 5000000;
  EXPECT_EQ(core::formatRFC3339(timestampFromTicks(ticks)), "2023-09-07T12:34:56.5-04:00");
  EXPECT_EQ(timestampFromTicks(0), core::kZeroTime);
  EXPECT_EQ(timestampFromTicks(-5), core::kZeroTime);
  EXPECT_EQ(timestampFromTicks(INT64_MAX), core::kZeroTime);  // beyond the clock's range

  // Zero ticks must not fail the header: the raw value is kept and the derived time is the zero
  // time.
  HeaderFields s;
  s.ticks = 0;
  auto h = ParseHeader(Bytes(replaywriter::header(s)));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Timestamp, core::kZeroTime);
  EXPECT_EQ(h->TimestampTicks, 0);
}

}  // namespace
}  // namespace replay
