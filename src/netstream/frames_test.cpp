/*
 * Tests the frame reader and the GUID cache on bytes produced by the netwriter helpers or written
 * by hand. A typical case builds a frame, serializes it for a given header, reads it back with a
 * fresh GuidCache and FrameStats, and compares packets, counters and cache contents. Further cases
 * push values just past their limits, cut a chunk at each length, and vary the header versions.
 * The GuidCache tests call the cache and GUID readers directly, without frames around them. Byte
 * vectors must outlive the views and packets taken from them.
 */
#include "netstream/frames.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::ByteWriter;
using netwriter::Frame;

// The result doesn't own its bytes: the vector has to stay alive and unresized while a cursor,
// packet or external record still refers to it.
Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Header h = netwriter::modernHeader();

// The second group entry has no path and finds its group through index 7, which the first entry
// registered, so their order matters. The second packet is 2048 bytes, exactly the largest size
// accepted.
Frame richFrame() {
  Frame f;
  f.time = 1.5f;
  f.groups = {{.index = 7,
               .path = "/Game/Pawn.Pawn_C",
               .numExports = 4,
               .field = netwriter::FieldExport{2, "ReplicatedMovement"}},
              {.index = 7, .field = netwriter::FieldExport{0, "PlayerState"}}};
  f.guids = {{.guid = 10, .path = "Pawn_C_1", .outer = 6, .outerPath = "PersistentLevel"}};
  f.externals = {{.guid = 10, .payload = {1, 2, 3}}, {.guid = 12, .payload = {9}}};
  f.packets = {{0xAA, 0x01}, std::vector<uint8_t>(2048, 0x11)};
  return f;
}

TEST(ReadDemoFrames, ReadsExportsExternalDataAndPackets) {
  // A frame without packets sits in the middle, so its end marker must lead on to the third frame
  // rather than end the chunk.
  Frame empty;
  empty.time = 2.0f;
  Frame third;
  third.time = 3.0f;
  third.externals = {{.guid = 10, .payload = {4, 5}}};
  third.packets = {{0x42}};
  auto chunk = netwriter::demoFrames(h, {richFrame(), empty, third});
  GuidCache cache;
  FrameStats stats;
  // Without this flag External stays empty, while the counters and samples are still filled.
  stats.KeepExternal = true;
  auto packets = ReadDemoFrames(h, view(chunk), cache, stats);

  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].TimeSeconds, 1.5f);
  EXPECT_EQ(packets[1].Data.size(), 2048u);
  EXPECT_EQ(packets[2].TimeSeconds, 3.0f);
  // Views into the chunk, not copies.
  EXPECT_GE(packets[0].Data.data(), chunk.data());
  EXPECT_LE(packets[2].Data.data() + 1, chunk.data() + chunk.size());
  EXPECT_TRUE(stats.Errors.empty());
  EXPECT_EQ(stats.Frames, 3);
  EXPECT_EQ(stats.Packets, 3);
  EXPECT_EQ(stats.PacketBytes, 2 + 2048 + 1);
  EXPECT_EQ(stats.ExportGroups, 1);
  EXPECT_EQ(stats.ExportFields, 2);
  EXPECT_EQ(stats.ExternalDatas, 3);
  EXPECT_EQ(stats.ExternalByGUID, (std::map<uint32_t, int64_t>{{10, 2}, {12, 1}}));
  // GUID 10 has 3 bytes in the first frame and 2 in the third, which makes 5 over two records;
  // GUID 12 has a single byte.
  EXPECT_EQ(stats.ExternalBytes, (std::map<uint32_t, int64_t>{{10, 5}, {12, 1}}));
  // The later payload {4, 5} must not replace the first sample.
  EXPECT_EQ(stats.ExternalSample.at(10), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(stats.External.size(), 3u);
  EXPECT_EQ(stats.External[2].TimeSeconds, 3.0f);
  EXPECT_EQ(std::vector<uint8_t>(stats.External[2].Data.begin(), stats.External[2].Data.end()),
            (std::vector<uint8_t>{4, 5}));
  EXPECT_GE(stats.External[2].Data.data(), chunk.data());

  const NetFieldExportGroup* g = cache.groupByPath("/Game/Pawn.Pawn_C");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(cache.groupByIndex(7), g);
  EXPECT_EQ(g->NumExports, 4u);
  ASSERT_NE(g->find(2), nullptr);
  EXPECT_EQ(g->find(2)->Kind, PropKind::ReplicatedMovement);
  EXPECT_EQ(g->find(0)->Name, "PlayerState");
  // Handle 1 is within the group's 4 exports but was never sent, so its slot reads as null rather
  // than as an empty field.
  EXPECT_EQ(g->find(1), nullptr);
  // The GUID was exported together with its outer, and the full path joins the two names with a
  // dot, outer first.
  EXPECT_EQ(cache.fullPath(10), "PersistentLevel.Pawn_C_1");
}

// The frame layout follows the header: export data from version 10, one or two strings per
// streaming level, the packet prefix and level offset with streaming fixes, game-specific data.
TEST(ReadDemoFrames, LayoutFollowsTheHeader) {
  struct Case {
    std::string name;
    uint32_t network, flags;
    bool exports;
  };
  for (const Case& c : std::vector<Case>{
           {"2023", 19, 171, true},
           {"2022", 18, 139, true},
           {"no streaming fixes", 12, FlagGameSpecificFrameData, true},
           {"no game data", 19, FlagHasStreamingFixes, true},
           {"before export data", 9, 0, false},
       }) {
    Header v = h;
    v.NetworkVersion = c.network;
    v.Flags = c.flags;
    Frame f = richFrame();
    // Level names are needed here: with none, reading one string per level instead of two would go
    // unnoticed.
    f.streamingLevels = {"/Game/Level_A", "/Game/Level_B"};
    if (!c.exports) {
      f.groups.clear();
      f.guids.clear();
    }
    // The second frame shows that the first was consumed to the exact byte. One value too many or
    // too few would shift its time and packet size, and the frame or packet counts would no longer
    // match.
    Frame next;
    next.time = 2;
    next.packets = {{0x07}};
    auto chunk = netwriter::demoFrames(v, {f, next});
    GuidCache cache;
    FrameStats stats;
    auto packets = ReadDemoFrames(v, view(chunk), cache, stats);
    EXPECT_TRUE(stats.Errors.empty()) << c.name;
    EXPECT_EQ(stats.Frames, 2) << c.name;
    ASSERT_EQ(packets.size(), 3u) << c.name;
    EXPECT_EQ(packets[2].Data.size(), 1u) << c.name;
    EXPECT_EQ(stats.ExternalDatas, 2) << c.name;
    EXPECT_EQ(stats.ExportGroups, c.exports ? 1 : 0) << c.name;
  }
}

// Each case appends a broken frame to a good one. The two packets of the good frame must survive,
// and the error list must hold exactly the one expected text.
TEST(ReadDemoFrames, StopRulesRecordOneTextAndKeepEarlierPackets) {
  auto good = netwriter::demoFrame(h, richFrame());
  // The start of a frame up to its export data.
  auto lead = [](float time) { return ByteWriter().u32(0).f32(time); };
  // A frame with no exports, no levels, no external data and the given tail.
  auto plain = [&](float time) {
    ByteWriter w = lead(time);
    // In order: no field exports, no export GUIDs, no levels, the 64-bit value that follows the
    // levels with streaming fixes, and the zero that ends external data. The cases add the
    // game-specific size, then the packet prefix and size.
    w.intPacked(0).intPacked(0).intPacked(0).u64(0).intPacked(0);
    return w;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bad;
    std::string want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Most values lie one past their limit, such as 65537 against 65536 or 2049 against 2048. Time
  // errors say "frame 1" because the time is checked before the frame is counted; errors further
  // on in the same frame say "frame 2".
  std::vector<Case> cases = {
      {"negative time", lead(-1).data(), "frame 1: implausible time -1.00, stopping chunk"},
      {"late time", lead(7200.5f).data(), "frame 1: implausible time 7200.50, stopping chunk"},
      {"nan time", lead(nan).data(), "frame 1: implausible time nan, stopping chunk"},
      {"field exports", lead(2).intPacked(65537).data(),
       "implausible net field export count 65537"},
      {"group size",
       lead(2).intPacked(1).intPacked(3).intPacked(1).fstring("/G.G").intPacked(65537).data(),
       "group \"/G.G\" claims 65537 exports"},
      {"guid count", lead(2).intPacked(0).intPacked(65537).data(),
       "implausible export guid count 65537"},
      {"guid size", lead(2).intPacked(0).intPacked(1).i32(-1).data(),
       "export guid size -1 out of range"},
      {"guid size", lead(2).intPacked(0).intPacked(1).i32(1048577).data(),
       "export guid size 1048577 out of range"},
      {"levels", lead(2).intPacked(0).intPacked(0).intPacked(4097).data(),
       "frame 2: 4097 streaming levels"},
      {"game data", plain(2).u64(1 << 20).data(), "game specific frame data offset out of range"},
      {"packet size", plain(2).u64(0).intPacked(0).i32(2049).data(),
       "frame 2: packet size 2049 out of range"},
      {"negative packet", plain(2).u64(0).intPacked(0).i32(-5).data(),
       "frame 2: packet size -5 out of range"},
  };
  for (const Case& c : cases) {
    auto chunk = concat(good, c.bad);
    GuidCache cache;
    FrameStats stats;
    auto packets = ReadDemoFrames(h, view(chunk), cache, stats);
    EXPECT_EQ(packets.size(), 2u) << c.name;
    // Comparing the whole vector also proves that no second text follows the first.
    EXPECT_EQ(stats.Errors, std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(ReadDemoFrames, RunningOutEndsTheChunkQuietly) {
  Frame first = richFrame();
  // Small packets replace the 2048-byte one, since the loop below reads the chunk again for every
  // possible cut.
  first.packets = {{0xAA, 0x01}, {0x42}};
  Frame second = first;
  second.time = 4;
  auto chunk = netwriter::demoFrames(h, {first, second});
  size_t firstSize = netwriter::demoFrame(h, first).size();
  // The cut falls after each byte in turn, so it lands inside every kind of value at some point.
  // None of these cuts may be reported as an error, whichever section it hits.
  for (size_t n = 0; n < chunk.size(); ++n) {
    std::vector<uint8_t> cut(chunk.begin(), chunk.begin() + n);
    GuidCache cache;
    FrameStats stats;
    auto packets = ReadDemoFrames(h, view(cut), cache, stats);
    // Errors[0] is evaluated only when the assertion fails, so an empty vector is never indexed.
    ASSERT_TRUE(stats.Errors.empty()) << n << ": " << stats.Errors[0];
    // From this length on the first frame is complete, so both of its packets must be there. The
    // upper bound is 4, two packets from each frame.
    if (n >= firstSize) {
      EXPECT_GE(packets.size(), 2u) << n;
    }
    EXPECT_LE(packets.size(), 4u) << n;
  }
}

TEST(ReadDemoFrames, FieldNamesFollowTheEngineVersion) {
  // One version for each name layout: 14 has two strings, 15 has one, and 16 has an FName. A wrong
  // branch would misread the name, and the field's Kind would not come out as IsABot.
  for (uint32_t version : {14u, 15u, 16u}) {
    Header v = h;
    v.EngineNetworkVersion = version;
    Frame f;
    f.groups = {{.index = 1,
                 .path = "/G.G",
                 .numExports = 1,
                 .field = netwriter::FieldExport{0, "bIsABot"}}};
    auto chunk = netwriter::demoFrame(v, f);
    GuidCache cache;
    FrameStats stats;
    ReadDemoFrames(v, view(chunk), cache, stats);
    ASSERT_TRUE(stats.Errors.empty()) << version;
    ASSERT_NE(cache.groupByPath("/G.G"), nullptr) << version;
    ASSERT_NE(cache.groupByPath("/G.G")->find(0), nullptr) << version;
    EXPECT_EQ(cache.groupByPath("/G.G")->find(0)->Kind, PropKind::IsABot) << version;
  }
  // Hard-coded engine names read as "$<index>".
  ByteWriter w;
  // One entry: index 1, marker 1 for a group with a path, and 2 exports. The field follows with
  // its presence byte, handle 1, checksum 0 and the name. Handle 1 is below 2, so the field is
  // kept.
  w.intPacked(1).intPacked(1).intPacked(1).fstring("/H.H").intPacked(2);
  w.u8(1).intPacked(1).u32(0).hardcodedName(99);
  ByteCursor r(view(w.data()));
  GuidCache cache;
  FrameStats stats;
  ASSERT_TRUE(readNetFieldExports(r, h, cache, stats));
  EXPECT_EQ(cache.groupByPath("/H.H")->find(1)->Name, "$99");
}

TEST(ReadDemoFrames, GroupsGrowAndSlotsAreReplaced) {
  Frame f;
  f.groups = {
      {.index = 3, .path = "/G.G", .numExports = 2, .field = netwriter::FieldExport{1, "A"}},
      // The same path under another index: grown, still registered under its first index.
      {.index = 9, .path = "/G.G", .numExports = 5, .field = netwriter::FieldExport{4, "B"}},
      {.index = 3, .field = netwriter::FieldExport{1, "C"}},   // replaces slot 1
      {.index = 3, .field = netwriter::FieldExport{5, "D"}},   // beyond the list: dropped
      {.index = 42, .field = netwriter::FieldExport{0, "E"}},  // unknown group: dropped
  };
  auto chunk = netwriter::demoFrame(h, f);
  GuidCache cache;
  FrameStats stats;
  ReadDemoFrames(h, view(chunk), cache, stats);
  const auto* g = cache.groupByPath("/G.G");
  ASSERT_NE(g, nullptr);
  // The count grew from 2 to 5, which is what lets handle 4 in, while handle 5 is still one too
  // high.
  EXPECT_EQ(g->NumExports, 5u);
  EXPECT_EQ(cache.groupByIndex(3), g);
  EXPECT_EQ(cache.groupByIndex(9), nullptr);
  EXPECT_EQ(g->find(1)->Name, "C");
  EXPECT_EQ(g->find(4)->Name, "B");
  EXPECT_EQ(g->Fields.size(), 2u);
  EXPECT_EQ(stats.ExportGroups, 1);
  // Only slots 1 and 4 were new. "C" replaced "A" in slot 1 and so isn't counted again.
  EXPECT_EQ(stats.ExportFields, 2);
}

// The most fields a group may claim, in one chunk in descending, ascending and interleaved
// handle order: every field is found at its handle, whatever the order it came in (the
// descending order once cost a shift of the whole list per field).
TEST(ReadDemoFrames, FieldsOfAnyOrderAreFound) {
  // This is the limit on a group's exports and equals the limit on fields in one frame, so the
  // frame is as full as the reader accepts.
  const uint32_t n = kMaxExportsPerGroup;
  for (int order = 0; order < 3; ++order) {
    Frame f;
    for (uint32_t i = 0; i < n; ++i) {
      // Order 2 alternates between both ends: i = 0, 1, 2, 3 gives n-1, 0, n-2, 1, meeting in the
      // middle. Each order uses every handle exactly once, so n distinct fields are expected.
      uint32_t handle = order == 0 ? n - 1 - i : order == 1 ? i : (i % 2 ? i / 2 : n - 1 - i / 2);
      f.groups.push_back({.index = 1,
                          .path = i == 0 ? "/G.G" : "",
                          .numExports = i == 0 ? n : 0,
                          .field = netwriter::FieldExport{handle, "F"}});
    }
    auto chunk = netwriter::demoFrame(h, f);
    GuidCache cache;
    FrameStats stats;
    ReadDemoFrames(h, view(chunk), cache, stats);
    const auto* g = cache.groupByPath("/G.G");
    ASSERT_NE(g, nullptr) << order;
    EXPECT_EQ(stats.ExportFields, int64_t(n)) << order;
    EXPECT_EQ(g->Fields.size(), size_t(n)) << order;
    // Checking both ends, their neighbours and the middle catches an ordering slip without looking
    // up all 65536 handles.
    for (uint32_t handle : {0u, 1u, n / 2, n - 2, n - 1}) {
      ASSERT_NE(g->find(handle), nullptr) << order << " " << handle;
      EXPECT_EQ(g->find(handle)->Handle, handle) << order;
    }
  }
}

TEST(GuidCache, NetGUIDExportDepthIsLimited) {
  // Levels 0 to 16 are read; the outer of level 16 would be level 17 and is not read at all.
  auto chain = [](uint32_t levels) {
    ByteWriter w;
    // An outer is nested between its child's flags and its child's path. So the GUIDs and flags
    // come first, from level 0 upwards, and the strings follow in reverse, deepest level first.
    for (uint32_t i = 0; i < levels; ++i) w.intPacked(200 + 2 * i).u8(1);
    for (uint32_t i = levels; i-- > 0;) w.fstring("P" + std::to_string(i));
    return w.data();
  };
  auto full = chain(17);
  ByteCursor r(view(full));
  GuidCache cache;
  // The call returns the GUID of level 0, not that of the deepest outer.
  EXPECT_EQ(readNetGUIDBytes(r, &cache, true, 0), 200u);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(cache.pathCount(), 17u);
  // Level i has GUID 200 + 2 * i, so 230 is level 15 and 232 is level 16. The last one has no
  // outer recorded.
  EXPECT_EQ(cache.outerOf(230), 232u);
  EXPECT_EQ(cache.outerOf(232), 0u);

  // An 18th level is never read: GUID 234 gets nothing, whatever the rest of the bytes mean.
  auto deeper = chain(18);
  ByteCursor d(view(deeper));
  GuidCache c2;
  readNetGUIDBytes(d, &c2, true, 0);
  EXPECT_EQ(c2.pathOf(234), nullptr);

  // Not exporting: only GUID 1 carries export flags.
  ByteWriter plain;
  // GUID 8 is followed at once by GUID 1. Reading flags for 8 would swallow bytes that belong to
  // 1, and the second call would not return 1.
  plain.intPacked(8).intPacked(1).u8(1).intPacked(0).fstring("Default");
  ByteCursor p(view(plain.data()));
  EXPECT_EQ(readNetGUIDBytes(p, &cache, false, 0), 8u);
  EXPECT_EQ(readNetGUIDBytes(p, &cache, false, 0), 1u);
  EXPECT_EQ(*cache.pathOf(1), "Default");
  EXPECT_TRUE(p.AtEnd());
}

TEST(GuidCache, GroupForTriesPathsDefaultsAndClassSuffix) {
  GuidCache c;
  c.addGroup("/Game/A.A_C", 1, 1);
  c.addGroup("/Game/Pkg.Thing", 2, 1);
  c.addGroup("/Script/Mod.Direct", 3, 1);
  c.setPath(2, "/Game/A", 0);
  c.setPath(4, "A", 2);  // full path "/Game/A.A", found through "_C"
  c.setPath(6, "/Game/Pkg", 0);
  c.setPath(8, "Default__Thing", 6);    // outer's full path + "." + the class name
  c.setPath(10, "Default__Direct", 0);  // the class name alone (no outer)
  c.setPath(12, "/Script/Mod.Direct", 0);
  c.setPath(14, "Unknown", 0);
  EXPECT_EQ(c.GroupFor(4)->PathName, "/Game/A.A_C");
  EXPECT_EQ(c.GroupFor(8)->PathName, "/Game/Pkg.Thing");
  EXPECT_EQ(c.GroupFor(12)->PathName, "/Script/Mod.Direct");
  // The class is registered only under its full "/Script/Mod.Direct" path, and without an outer
  // there is no package name to put before it.
  EXPECT_EQ(c.GroupFor(10), nullptr);  // "Direct" alone is not registered
  EXPECT_EQ(c.GroupFor(14), nullptr);
  EXPECT_EQ(c.GroupFor(99), nullptr);
  // Cycles of outers end at the depth limit.
  c.setPath(20, "X", 22);
  c.setPath(22, "Y", 20);
  EXPECT_FALSE(c.fullPath(20).empty());
}

TEST(GuidCache, GUIDExportBunches) {
  struct Case {
    netwriter::BitWriter w;
    size_t paths;
  };
  netwriter::BitWriter ok, layout, tooMany;
  // A bunch starts with one bit and a 32-bit count. With the bit clear and a count of 2, three
  // paths are stored, because the outer of GUID 32 brings its own name.
  ok.bit(false).u32(2);
  netwriter::netGUIDBits(ok, 30, "Thirty");
  netwriter::netGUIDBits(ok, 32, "ThirtyTwo", 6, "Outer");
  layout.bit(true).u32(2);
  netwriter::netGUIDBits(layout, 30, "Thirty");
  // Only one GUID follows, but the count of 3000 makes the reader refuse the bunch before storing
  // even that one.
  tooMany.bit(false).u32(3000);
  netwriter::netGUIDBits(tooMany, 30, "Thirty");
  for (const auto& [w, paths] : std::vector<Case>{{ok, 3}, {layout, 0}, {tooMany, 0}}) {
    // A new cache for each case keeps the paths of the first bunch out of the zero expected for
    // the others.
    GuidCache c;
    BitReader r(view(w.data()));
    ReceiveNetGUIDBunch(r, c);
    EXPECT_EQ(c.pathCount(), paths);
  }
}

// Re-exports change an object's path or outer in place; an export without an outer keeps the
// one known. Paths stay readable however many more arrive after them.
TEST(GuidCache, ReExportsAndManyPaths) {
  GuidCache c;
  c.addGroup("/Game/New", 1, 1);
  c.setPath(2, "/Game/Old", 0);
  // The pointer is kept to check at the end that 30000 later insertions haven't moved the entry.
  const std::string_view* first = c.pathOf(2);
  // Asking before the path changes matters: a remembered miss would otherwise hide the group once
  // the path matches it.
  EXPECT_EQ(c.GroupFor(2), nullptr);
  c.setPath(2, "/Game/New", 0);
  EXPECT_EQ(*c.pathOf(2), "/Game/New");
  ASSERT_NE(c.GroupFor(2), nullptr);  // the kept answer was made stale by the change
  c.setPath(4, "Inner", 2);
  // An outer of 0 leaves the known outer 2 in place, so the full path still begins with the path
  // of GUID 2.
  c.setPath(4, "Inner", 0);
  EXPECT_EQ(c.outerOf(4), 2u);
  EXPECT_EQ(c.fullPath(4), "/Game/New.Inner");

  for (uint32_t g = 100; g < 30100; ++g) c.setPath(g, "/Game/Path_" + std::to_string(g), 0);
  // GUIDs 100 to 30099 make 30000 paths, and GUIDs 2 and 4 add two. Setting a path again doesn't
  // count twice.
  EXPECT_EQ(c.pathCount(), 30002u);
  EXPECT_EQ(c.pathOf(2), first);
  EXPECT_EQ(*c.pathOf(2), "/Game/New");
  EXPECT_EQ(*c.pathOf(100), "/Game/Path_100");
  EXPECT_EQ(*c.pathOf(30099), "/Game/Path_30099");
}

}  // namespace
}  // namespace netstream
