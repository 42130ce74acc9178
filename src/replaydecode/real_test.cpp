// The real replays of the shared test data decode to their checked documents.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/files.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "support/scoped_env.h"

namespace replaydecode {
namespace {

// Runs whole replay files through DecodeFile and Decode and pins the resulting documents, warnings
// and error texts exactly. The fixture tests decode intact files, first with default options
// against stored JSON, then with a configured owner. The cut test walks the intact file to learn
// where its chunks lie and decodes prefixes of the same bytes. The last test covers input that
// yields no document, and how a buffer gets its ReplayID. No test here has a loadable
// decompressor, so no route is ever decoded.
const std::string kReplays = std::string(QORV_TESTDATA_DIR) + "/replays/";
const std::string kGolden = std::string(QORV_SOURCE_DIR) + "/src/replaydecode/testdata/";

// The golden documents were written with the local zone set to UTC.
class RealReplay : public ::testing::Test {
 protected:
  testsupport::ScopedEnv zone_{"TZ", "UTC"};
};

TEST_F(RealReplay, DecodesToTheGoldenDocuments) {
  struct Case {
    std::string name;
    // The knocked entries are part of elims, not extra to it: 62 with 22 knocked leaves 40 that
    // are not.
    size_t elims, knocked;
  } cases[] = {
      {"Chapter4_Season5", 8, 0}, {"fv6-v22.00-client", 62, 22}, {"fv6-v19.00-client", 86, 27}};
  for (const auto& c : cases) {
    auto r = DecodeFile(kReplays + c.name + ".replay", Options{});
    // Fatal, because r is dereferenced below; a failure here also ends the remaining cases.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto golden = core::readFile(kGolden + c.name + ".json");
    ASSERT_TRUE(golden) << golden.error().text();
    // Compares the text exactly, so key order and whitespace count too. The counts below are kept
    // apart from the golden file and still catch one rewritten with eliminations missing.
    EXPECT_EQ(r->Doc.toJson(), *golden) << c.name;
    // Only the final extension is dropped: the dot inside "fv6-v22.00-client" survives.
    EXPECT_EQ(r->Doc.ReplayID, c.name);
    EXPECT_EQ(r->Doc.Elims.size(), c.elims);
    EXPECT_EQ(std::count_if(r->Doc.Elims.begin(), r->Doc.Elims.end(),
                            [](const auto& e) { return e.Knocked; }),
              static_cast<long>(c.knocked));
    // Comparing the whole vector fixes the order of the warnings and rules out extra ones.
    EXPECT_EQ(r->Warnings,
              (std::vector<std::string>{
                  "no route: no decompressor configured: oodle decompressor unavailable",
                  "could not identify the replay's owner: no route to match elimination "
                  "positions against"}))
        << c.name;
  }
}

TEST_F(RealReplay, ConfiguredOwnerAndUnusableDecompressor) {
  auto r = DecodeFile(kReplays + "Chapter4_Season5.replay",
                      Options{.OodleDLL = "/nonexistent/oo2core_9_win64.dll",
                              .AccountID = "B0CCFF10602144CB9BC4A7A58BD2F498",
                              .ResolveNames = true});
  ASSERT_TRUE(r) << r.error().text();
  // The id is configured in upper case and comes out in lower case.
  EXPECT_EQ(r->Doc.Owner.AccountID, "b0ccff10602144cb9bc4a7a58bd2f498");
  EXPECT_EQ(r->Doc.OwnerElims().size(), 2u);
  ASSERT_EQ(r->Warnings.size(), 2u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // loader's own wording open.
  EXPECT_EQ(r->Warnings[0].rfind("no route: oodle decompressor unavailable: ", 0), 0u)
      << r->Warnings[0];
  EXPECT_EQ(r->Warnings[1], "owner taken from configuration, not verified against the replay");
  // Names come from the actor pass, which needs the decompressor, so asking for them resolves none
  // here.
  EXPECT_EQ(r->NamesResolved, 0);
}

// A replay cut off anywhere inside its header or a chunk is an error that says where it ends,
// never a hollow match; one that ends at a chunk boundary reads as complete and still decodes.
TEST(RealReplayCut, IsAnErrorThatSaysWhere) {
  for (const std::string name : {"Chapter4_Season5", "fv6-v22.00-client", "fv6-v19.00-client"}) {
    auto data = core::readFile(kReplays + name + ".replay");
    ASSERT_TRUE(data) << data.error().text();
    auto w = replay::Walk(*data, true);
    ASSERT_TRUE(w);
    // Returns a copy of the first matching chunk. Gtest's ASSERT macros cannot be used in a lambda
    // that returns a value, so each predicate must match a chunk in all three replays.
    auto first = [&](auto pred) {
      auto it = std::find_if(w->Chunks.begin(), w->Chunks.end(), pred);
      EXPECT_NE(it, w->Chunks.end()) << name;
      return *it;
    };
    const replay::Chunk header =
        first([](const replay::Chunk& c) { return c.Type == replay::ChunkHeader; });
    // Event is tested first because not every chunk carries one.
    const replay::Chunk elim =
        first([](const replay::Chunk& c) { return c.Event && c.Event->Group == "playerElim"; });
    const replay::Chunk& last = w->Chunks.back();
    // The end is counted from DataStart, not Offset: a body starting at byte 1008 with 50 bytes
    // should end at 1058.
    auto inside = [](const replay::Chunk& c) {
      return fmt::format("inside chunk {} ({} at byte {}, whose {} bytes should end at byte {})",
                         c.Index, c.TypeName, c.Offset, c.Size, c.DataStart + c.Size);
    };
    struct Cut {
      // Both the length of the prefix kept and the byte named in the error: 100 keeps bytes 0 to
      // 99.
      int64_t at;
      std::string where;
    } cuts[] = {
        {0, "inside the replay header (its magic number)"},
        {100, "inside the replay header (its friendly name)"},
        {w->Header.Size - 1, "inside the replay header (its 32-byte encryption key)"},
        {header.Offset + 3, fmt::format("inside the 8-byte frame of chunk {} at byte {}",
                                        header.Index, header.Offset)},
        {header.DataStart + header.Size / 2, inside(header)},
        {elim.DataStart + elim.Size - 1, inside(elim)},
        {last.DataStart + last.Size / 2, inside(last)},
        {w->FileSize - 1, inside(last)},
    };
    for (const auto& c : cuts) {
      auto r = Decode(std::string_view(*data).substr(0, static_cast<size_t>(c.at)), Options{});
      ASSERT_FALSE(r) << name << " cut at " << c.at;
      EXPECT_EQ(
          r.error().text(),
          fmt::format("replaydecode: truncated replay: the file ends at byte {} {}", c.at, c.where))
          << name;
      // Callers can recognise a truncation by this error value without parsing the text.
      EXPECT_TRUE(r.error().is(replay::ErrTruncated())) << name;
    }
    // Ended at the boundary before the statistics: a complete replay of a player who left
    // before the end. It delivers, without statistics or placing.
    const replay::Chunk stats = first(
        [](const replay::Chunk& c) { return c.Event && c.Event->Metadata == "AthenaMatchStats"; });
    // Offset is where the chunk's frame begins, so the prefix holds none of it; a few bytes more
    // would be a cut inside the frame.
    auto early =
        Decode(std::string_view(*data).substr(0, static_cast<size_t>(stats.Offset)), Options{});
    ASSERT_TRUE(early) << name << ": " << early.error().text();
    EXPECT_EQ(early->Doc.Stats.Eliminations, 0) << name;
    EXPECT_EQ(early->Doc.Placing.TotalPlayers, 0) << name;
    EXPECT_FALSE(early->Doc.Elims.empty()) << name;
  }
}

TEST(DecodeFile, Errors) {
  auto old = DecodeFile(kReplays + "unsupported/fv5-2018.replay", Options{});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "replaydecode: walk: unsupported replay file version 5");

  const std::string missing = kReplays + "missing.replay";
  auto m = DecodeFile(missing, Options{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "replaydecode: open " + missing + ": no such file or directory");

  // A directory can be opened but not read, hence "read" here where the missing file reports
  // "open".
  auto dir = DecodeFile(kReplays, Options{});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "replaydecode: read " + kReplays + ": is a directory");

  // A buffer decode names the replay after the path it is given.
  auto data = core::readFile(kReplays + "Chapter4_Season5.replay");
  ASSERT_TRUE(data);
  // Backslashes separate directories whatever the platform running the test, and the space in the
  // name is kept.
  auto named = Decode(std::string_view(*data), "C:\\Demos\\Match 1.replay", Options{});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Doc.ReplayID, "Match 1");
  EXPECT_EQ(Decode(std::string_view(*data), Options{})->Doc.ReplayID, "");
}

}  // namespace
}  // namespace replaydecode
