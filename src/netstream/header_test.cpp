/*
 * Checks the header parser against chunks built by netwriter, first for complete headers of
 * several versions, then for damaged ones. Bad values are made by patching bytes of a valid chunk,
 * so the fields before the patched one still parse and the intended check is the one that answers.
 * Error texts are compared in full, so rewording a message in the parser means changing it here.
 */
#include "netstream/header.h"

#include <gtest/gtest.h>

#include "netstream/bytes.h"
#include "netwriter/netwriter.h"

namespace netstream {
namespace {

Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

Header modern() {
  Header h;
  h.NetworkVersion = 19;
  h.NetworkChecksum = 0x11223344;
  h.EngineNetworkVersion = 32;
  h.GameNetworkProtocolVersion = 0;
  h.GUID = "00112233445566778899aabbccddeeff";
  h.Major = 5;
  h.Minor = 3;
  h.Patch = 0;
  h.Changelist = 27341234;
  h.Branch = "++Game+Release-25.11";
  h.Flags = 171;
  h.Platform = "Windows";
  h.LevelNames = {"/Game/Athena/Apollo/Maps/Asteria_Terrain", "Second"};
  return h;
}

TEST(ParseHeaderChunk, ReadsEveryFieldByVersion) {
  Header h = modern();
  auto got = ParseHeaderChunk(view(netwriter::headerChunk(h, 3, {"a", "bc"})));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->NetworkChecksum, h.NetworkChecksum);
  EXPECT_EQ(got->EngineNetworkVersion, 32u);
  EXPECT_EQ(got->GUID, h.GUID);
  EXPECT_EQ(got->Major, 5);
  EXPECT_EQ(got->Minor, 3);
  EXPECT_EQ(got->Changelist, h.Changelist);
  EXPECT_EQ(got->Branch, h.Branch);
  EXPECT_EQ(got->Flags, 171u);
  EXPECT_TRUE(got->HasLevelStreamingFixes());
  EXPECT_TRUE(got->HasGameSpecificFrameData());
  // 171 is 128 + 32 + 8 + 2 + 1, so the delta checkpoint bit, 4, is not set.
  EXPECT_FALSE(got->HasDeltaCheckpoints());
  EXPECT_FALSE(got->IsBuild41());
  EXPECT_EQ(got->Platform, "Windows");
  EXPECT_EQ(got->LevelNames, h.LevelNames);

  // Version 6 has no custom versions, GUID, full engine version, flags or platform.
  Header old;
  old.NetworkVersion = 6;
  old.EngineNetworkVersion = 2;
  old.Changelist = 4000000;
  old.LevelNames = {"L"};
  auto six = ParseHeaderChunk(view(netwriter::headerChunk(old)));
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_EQ(six->Changelist, 4000000u);
  EXPECT_EQ(six->GUID, "");
  EXPECT_EQ(six->Branch, "");
  EXPECT_EQ(six->Flags, 0u);
  EXPECT_EQ(six->LevelNames, old.LevelNames);

  // Version 18: recording metadata and platform, no custom versions.
  Header v18 = modern();
  v18.NetworkVersion = 18;
  // Exactly the threshold, which has to count as Build 41 already.
  v18.Changelist = Build41Changelist;
  auto e = ParseHeaderChunk(view(netwriter::headerChunk(v18)));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Platform, "Windows");
  EXPECT_TRUE(e->IsBuild41());
}

TEST(ParseHeaderChunk, RefusesBadMagicVersionsAndCounts) {
  auto chunk = netwriter::headerChunk(modern());
  // Overwrites four bytes, lowest first, in a copy, so the cases do not affect each other.
  auto patched = [&](size_t at, uint32_t v) {
    auto c = chunk;
    for (int i = 0; i < 4; ++i) c[at + i] = uint8_t(v >> (8 * i));
    return c;
  };
  struct Case {
    std::vector<uint8_t> data;
    std::string want;
  };
  // Offsets: magic 0, version 4, custom version count 8; the level count follows the branch.
  Header noBranch = modern();
  noBranch.Branch = "";
  auto nb = netwriter::headerChunk(noBranch);
  // Magic, version and a zero custom version count take 12 bytes, the three numbers after them 12,
  // the GUID 16, the engine version 6, the changelist 4, the empty branch 4 for its length alone,
  // and the recording metadata 12: offset 66.
  const size_t levelCountAt = 12 + 12 + 16 + 6 + 4 + 4 + 12;
  std::vector<Case> cases = {
      {patched(0, 0x12345678), "header chunk magic 0x12345678, want 0x2CF5A13D"},
      {patched(4, 5), "network version 5 below minimum"},
      {patched(8, 4097), "implausible custom version count 4097"},
      {patched(8, 0xFFFFFFFF), "implausible custom version count -1"},
  };
  {
    auto c = nb;
    for (int i = 0; i < 4; ++i) c[levelCountAt + i] = uint8_t(65537 >> (8 * i));
    cases.push_back({c, "implausible level name count 65537"});
  }
  for (const auto& c : cases) {
    auto got = ParseHeaderChunk(view(c.data));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Even a chunk one byte short must fail, because the parser also steps over the last two bytes,
// which it does not keep. The loop stops before the full size, where parsing succeeds.
TEST(ParseHeaderChunk, EveryTruncationIsReported) {
  auto chunk = netwriter::headerChunk(modern(), 1, {"x"});
  for (size_t n = 0; n < chunk.size(); ++n) {
    std::vector<uint8_t> cut(chunk.begin(), chunk.begin() + n);
    auto got = ParseHeaderChunk(view(cut));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().text(), "parsing header chunk: bitreader: read past end of buffer") << n;
    EXPECT_TRUE(got.error().is(ErrOverrun())) << n;
  }
}

}  // namespace
}  // namespace netstream
