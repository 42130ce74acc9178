// The inspector as people run it: output on stdout, errors on stderr with status 1, and never the
// replay's key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "replay/header.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace {

const std::string kReplay = std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay";

// The inspector run to its end with TZ=UTC, both outputs kept.
testsupport::RunResult run(std::vector<std::string> args) {
  // The tool's path goes first, as the program to start. A failed start is recorded with EXPECT
  // because ASSERT cannot be used in a function that returns a value; the caller then goes on with
  // a default result.
  args.insert(args.begin(), QORV_REPLAY_TOOL);
  auto r = testsupport::run(args, {.extraEnv = {"TZ=UTC"}});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : testsupport::RunResult{};
}

// Joins the arguments with blanks so that a failing table case can be told from the others.
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The outputs of the runs are kept to the end of the test, where five of them are searched for the
// key.
TEST(Inspector, Commands) {
  // --compact prints the document exactly as it is sent; the default is the same, indented.
  auto decoded = run({"decode", kReplay, "--compact"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  auto golden = core::readFile(std::string(QORV_SOURCE_DIR) +
                               "/src/replaydecode/testdata/Chapter4_Season5.json");
  ASSERT_TRUE(golden);
  // The tool ends its output with a newline that the golden file does not have.
  EXPECT_EQ(decoded.out, *golden + "\n");
  auto indented = run({"decode", kReplay});
  ASSERT_EQ(indented.status, 0) << indented.err;
  EXPECT_TRUE(indented.out.starts_with("{\n  \"")) << indented.out.substr(0, 40);
  // Compared as parsed values, so that only the content counts and not the indentation.
  EXPECT_EQ(core::parseJson(indented.out).value(), core::parseJson(*golden).value());
  auto compactHeader = run({"header", "--compact", kReplay});
  // A single newline, the closing one, proves that the output is one line.
  EXPECT_EQ(std::count(compactHeader.out.begin(), compactHeader.out.end(), '\n'), 1);

  auto result = run({"decode", kReplay, "--result", "--account", "ABC", "--names"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto j = core::parseJson(result.out);
  ASSERT_TRUE(j);
  // The id was given as "ABC" and comes back in lower case. With --result the document sits under
  // "doc", beside the warnings.
  EXPECT_EQ((*j)["doc"]["owner"]["account_id"], "abc");
  EXPECT_EQ((*j)["warnings"].size(), 2u);

  // Options before FILE work the same as after it.
  auto before = run({"decode", "--result", "--account", "ABC", "--names", kReplay});
  ASSERT_EQ(before.status, 0) << before.err;
  // Compared byte for byte: moving the options must not change anything in the output.
  EXPECT_EQ(before.out, result.out);

  auto walk = run({"walk", kReplay});
  ASSERT_EQ(walk.status, 0) << walk.err;
  auto w = core::parseJson(walk.out);
  ASSERT_TRUE(w);
  // The counts and values from here on belong to this replay; another test file needs new ones.
  EXPECT_EQ((*w)["chunks"].size(), 23u);
  EXPECT_EQ((*w)["chunks"][0]["event"]["group"], "AdditionGFPEventGroup");
  EXPECT_EQ((*w)["trailing_bytes"], 0);

  auto events = run({"events", kReplay});
  ASSERT_EQ(events.status, 0) << events.err;
  auto e = core::parseJson(events.out);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["eliminations"].size(), 8u);
  EXPECT_EQ((*e)["team_stats"]["position"], 93);

  auto header = run({"header", kReplay});
  ASSERT_EQ(header.status, 0);
  EXPECT_EQ(core::parseJson(header.out).value()["is_live"], false);
  // The name without the blanks the game pads it with.
  EXPECT_EQ(core::parseJson(header.out).value()["friendly_name"], "Unsaved Replay");
  EXPECT_EQ((*w)["header"]["friendly_name"], "Unsaved Replay");

  // The key is in the file but in no output.
  auto data = core::readFile(kReplay);
  ASSERT_TRUE(data);
  auto h = replay::ParseHeader(*data);
  ASSERT_TRUE(h);
  std::string keyHex = core::hexEncode(std::string_view(
      reinterpret_cast<const char*>(h->EncryptionKey.data()), h->EncryptionKey.size()));
  // Sixteen hex digits are the first eight bytes, so a key printed in this form is found even when
  // cut short after them. An empty key would not slip through: an empty search text is found at
  // position 0 and fails the check.
  for (const auto* out : {&decoded.out, &result.out, &walk.out, &events.out, &header.out})
    EXPECT_EQ(out->find(keyHex.substr(0, 16)), std::string::npos);
}

// The network stream's figures per chunk and in total, through the lookup decompressor.
TEST(Inspector, StreamFigures) {
  const std::string replay = std::string(QORV_TESTDATA_DIR) + "/replays/fv6-v19.00-client.replay";
  // Started without the helper above, which sets only TZ, because this run needs LOOKUP_OODLE_DIR.
  auto r = testsupport::run({QORV_REPLAY_TOOL, "stream", "--oodle", QORV_LOOKUPOODLE_LIB, replay},
                            {.extraEnv = {"LOOKUP_OODLE_DIR=" + std::string(QORV_TESTDATA_DIR) +
                                          "/decompressed/fv6-v19.00-client"}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 0) << r->err;
  auto j = core::parseJson(r->out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["engine_network_version"], 20);
  ASSERT_EQ((*j)["chunks"].size(), 17u);
  const auto& total = (*j)["total"];
  // Each chunk shows the growth of a running total, so the shares must add up to the total. The
  // fixed number below also catches an error that shifts both alike.
  int64_t frames = 0;
  for (const auto& c : (*j)["chunks"]) frames += c["frames"].get<int64_t>();
  EXPECT_EQ(total["frames"], frames);
  EXPECT_EQ(total["frames"], 51211);
  EXPECT_EQ(total["movement_decodes"], 22434);
  EXPECT_EQ(total["pawns_with_tracks"], 91);
  EXPECT_EQ(total["player_states"], 130);
  EXPECT_EQ(total["owner_track_samples"], 0);
  EXPECT_TRUE(total["stops"].empty());
  // The recording player's pawn is among those with most movement.
  EXPECT_EQ((*j)["pawns"][3]["account_id"], "b391abe6280e42c6b035d10d4676076e");
}

TEST(Inspector, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"decode", "/nonexistent.replay"},
       "qorv-replay: replaydecode: open /nonexistent.replay: no such file or directory\n"},
      {{"header", std::string(QORV_TESTDATA_DIR) + "/replays/unsupported/fv5-2018.replay"},
       "qorv-replay: unsupported replay file version 5\n"},
      {{"frobnicate", kReplay}, "qorv-replay: unknown command \"frobnicate\"\n"},
      {{"walk", kReplay, "--names"}, "qorv-replay: unknown option \"--names\" for walk\n"},
      {{"decode", kReplay, "--oodle"}, "qorv-replay: --oodle needs a path\n"},
      {{"stream", kReplay}, "qorv-replay: stream needs --oodle PATH\n"},
      {{"decode", "--names"}, "qorv-replay: decode needs a replay FILE\n"},
      {{"decode", kReplay, kReplay},
       "qorv-replay: unexpected argument " + core::quote(kReplay) + "\n"},
      {{"header", std::string(QORV_SOURCE_DIR) + "/README.md"},
       "qorv-replay: not a replay file (bad magic 0x6F712023, want 0x1CA2E27F)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown(c.args);
    EXPECT_EQ(r.out, "") << shown(c.args);
    EXPECT_EQ(r.err, c.err) << shown(c.args);
  }
  auto usage = run({});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.err.find("usage: qorv-replay"), std::string::npos);
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("decode FILE"), std::string::npos);
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("qorv-replay ")) << version.out;
  // Options before the command: the usage error names the command they belong to.
  auto early = run({"--result", "decode", kReplay});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(early.err.starts_with(
      "qorv-replay: the command comes first: qorv-replay decode FILE --result …\n"))
      << early.err;
  // A decompressor that cannot be loaded is an error, whatever the reason.
  for (const std::string& lib : {std::string("/nonexistent/liboo2core.so"), kReplay}) {
    auto noOodle = run({"decode", kReplay, "--oodle", lib});
    EXPECT_EQ(noOodle.status, 1) << lib;
    EXPECT_TRUE(noOodle.err.starts_with("qorv-replay: --oodle: ")) << noOodle.err;
    EXPECT_EQ(noOodle.out, "") << lib;
  }
}

// A replay cut short is an error with the place it ends, never an empty match.
TEST(Inspector, TruncatedReplay) {
  auto data = core::readFile(kReplay);
  ASSERT_TRUE(data);
  testsupport::TempDir dir;
  std::string cut = dir.path() + "/cut.replay";
  ASSERT_TRUE(core::writeFileAtomic(cut, std::string_view(*data).substr(0, 1000), 0644));
  auto r = run({"decode", cut});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "qorv-replay: replaydecode: truncated replay: the file ends at byte 1000 inside chunk 1 "
      "(header at byte 756, whose 288 bytes should end at byte 1052)\n");
}

}  // namespace
