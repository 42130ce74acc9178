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

namespace {

const std::string kReplay = std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay";

// The inspector run to its end with TZ=UTC, both outputs kept.
testsupport::RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), QORV_REPLAY_TOOL);
  auto r = testsupport::run(args, {.extraEnv = {"TZ=UTC"}});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : testsupport::RunResult{};
}

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(Inspector, Commands) {
  auto decoded = run({"decode", kReplay});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  auto golden = core::readFile(std::string(QORV_SOURCE_DIR) +
                               "/src/replaydecode/testdata/Chapter4_Season5.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(decoded.out, *golden + "\n");

  auto result = run({"decode", kReplay, "--result", "--account", "ABC", "--names"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto j = core::parseJson(result.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["doc"]["owner"]["account_id"], "abc");
  EXPECT_EQ((*j)["warnings"].size(), 2u);

  auto walk = run({"walk", kReplay});
  ASSERT_EQ(walk.status, 0) << walk.err;
  auto w = core::parseJson(walk.out);
  ASSERT_TRUE(w);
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

  // The key is in the file but in no output.
  auto data = core::readFile(kReplay);
  ASSERT_TRUE(data);
  auto h = replay::ParseHeader(*data);
  ASSERT_TRUE(h);
  std::string keyHex = core::hexEncode(std::string_view(
      reinterpret_cast<const char*>(h->EncryptionKey.data()), h->EncryptionKey.size()));
  for (const auto* out : {&decoded.out, &result.out, &walk.out, &events.out, &header.out})
    EXPECT_EQ(out->find(keyHex.substr(0, 16)), std::string::npos);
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
}

}  // namespace
