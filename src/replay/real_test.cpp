// The container of the real replays in the shared test data.
#include <map>

#include <gtest/gtest.h>

#include "core/files.h"
#include "replay/events.h"
#include "replay/walk.h"

namespace replay {
namespace {

// Ends in a slash so that file names can be appended directly.
const std::string kReplays = std::string(QORV_TESTDATA_DIR) + "/replays/";

TEST(RealReplay, WalksEveryChunk) {
  struct Case {
    std::string file;
    uint32_t fileVersion;
    size_t customVersions;
    // Left empty where the numbers of chunks are not checked.
    std::map<std::string, int> chunks;
    int elims, knocked;
    int transformBits;  // the elimination layout: 64-bit transforms, or 32-bit in 2021
  } cases[] = {
      {"Chapter4_Season5.replay",
       7,
       1,
       {{"header", 1}, {"replaydata", 8}, {"checkpoint", 2}, {"event", 12}},
       8,
       0,
       64},
      {"fv6-v22.00-client.replay", 6, 0, {}, 62, 22, 64},
      {"fv6-v19.00-client.replay", 6, 0, {}, 86, 27, 32},
  };
  for (const auto& c : cases) {
    auto data = core::readFile(kReplays + c.file);
    ASSERT_TRUE(data) << data.error().text();
    auto w = Walk(*data, true);
    ASSERT_TRUE(w) << c.file << ": " << w.error().text();
    EXPECT_EQ(w->Header.FileVersion, c.fileVersion);
    EXPECT_EQ(w->Header.CustomVersions.size(), c.customVersions);
    EXPECT_EQ(w->Header.KeyLen, 32);
    EXPECT_FALSE(w->Header.IsLive);
    EXPECT_FALSE(w->Truncated);
    EXPECT_EQ(w->TrailingJunk, 0);
    // Together with the two checks above, this means the chunks fill the file exactly up to its
    // last byte.
    EXPECT_EQ(w->BytesWalked, static_cast<int64_t>(data->size()));
    std::map<std::string, int> kinds;
    int elims = 0, failed = 0, knocked = 0;
    for (const auto& ch : w->Chunks) {
      ++kinds[ch.TypeName];
      if (ch.Type == ChunkEvent) {
        // Walk leaves Event empty when a body does not parse, so each event chunk in these files
        // must have parsed before it is used.
        ASSERT_TRUE(ch.Event) << c.file << " chunk " << ch.Index;
        if (ch.Event->Group == "playerElim") {
          ++elims;
          auto e = DecodePlayerElim(&*ch.Event, w->Header.EncryptionKey);
          if (!e) {
            // Counted instead of ending the test, so one run shows how many records of a file
            // fail. The total must be 0.
            ++failed;
            continue;
          }
          // Adds 1 for a knock and 0 otherwise.
          knocked += e->Knocked;
          // The width is worked out for each record separately, and all records of one recording
          // must agree.
          EXPECT_EQ(e->TransformBits, c.transformBits) << c.file;
          EXPECT_EQ(e->Victim.Kind, "epic") << c.file << " chunk " << ch.Index;
        }
      }
    }
    // An empty map means no expectation, not a file without chunks.
    if (!c.chunks.empty()) {
      EXPECT_EQ(kinds, c.chunks);
    }
    EXPECT_EQ(elims, c.elims) << c.file;
    EXPECT_EQ(knocked, c.knocked) << c.file;
    EXPECT_EQ(failed, 0) << c.file;

    // What the replay watcher reads: the first 65536 bytes hold the whole header.
    auto prefix = ParseHeader(std::string_view(*data).substr(0, 65536));
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->Size, w->Header.Size);
    // 100 bytes end inside the header of each of these files, before the key length has been read.
    auto early = ParseHeader(std::string_view(*data).substr(0, 100));
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().is(ErrTruncated()));
  }
}

// The version is checked right after the magic, so a version 5 file is refused by name before its
// differing layout is read.
TEST(RealReplay, OldFormatIsRefused) {
  auto data = core::readFile(kReplays + "unsupported/fv5-2018.replay");
  ASSERT_TRUE(data);
  auto h = ParseHeader(*data);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "unsupported replay file version 5");
}

}  // namespace
}  // namespace replay
