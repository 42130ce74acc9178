#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"
#include "extsync/extsync.h"
#include "support/child.h"
#include "support/extsync/testzip.h"
#include "support/tempdir.h"

namespace extsync {
namespace {

namespace fs = std::filesystem;

// The exit code of a swap ended at its step.
constexpr int kEndedAtTheStep = 77;

// What a folder holds: the version of a complete extension folder, "missing", or "incomplete".
std::string folderState(const std::string& dir) {
  if (!fs::exists(dir)) return "missing";
  std::string v = InstalledVersion(dir);
  if (v.empty()) return "incomplete";
  for (const auto& e : testing::extensionEntries(v)) {
    if (e.kind != testing::ZipEntry::File) continue;
    auto body = core::readFile(dir + "/" + e.name);
    if (!body || *body != e.body) return "incomplete";
  }
  return v;
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ + "/extension";
    fresh_ = dir_ + ".tmp";
  }

  void install(const std::string& path, const std::string& version) {
    auto s = extract(testing::buildZip(testing::extensionEntries(version)), path);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Runs the swap in a copy of this test program (SwapChild below) that ends at once, with
  // nothing cleaned up, right after `at`.
  void swapKilledAfter(SwapStep at, bool noExchange) {
    auto self = core::executablePath();
    ASSERT_TRUE(self) << self.error().text();
    auto r = testsupport::run(
        {*self, "--gtest_filter=SwapChild.DISABLED_SwapsUntilTheStep",
         "--gtest_also_run_disabled_tests"},
        {.extraEnv = {"QORV_SWAP_FROM=" + fresh_, "QORV_SWAP_TO=" + dir_,
                      fmt::format("QORV_SWAP_END_AFTER={}", static_cast<int>(at)),
                      fmt::format("QORV_SWAP_NO_EXCHANGE={}", noExchange ? 1 : 0)}});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, kEndedAtTheStep) << "the child was not stopped there:\n"
                                          << r->out << r->err;
  }

  testsupport::TempDir tmp_{"qorv-swap"};
  std::string root_ = tmp_.path(), dir_, fresh_;
};

TEST_F(SwapTest, AKillAtAnyStepLeavesACompleteFolder) {
  struct Case {
    const char* what;
    bool installed;  // an old folder is in place before the swap
    bool noExchange;
    SwapStep killedAfter;
    const char* right;      // the extension folder right after the kill
    const char* recovered;  // after the next sync's recovery
  };
  const Case cases[] = {
      {"first install", false, false, SwapStep::Renamed, "2.0", "2.0"},
      {"exchanged, old not yet deleted", true, false, SwapStep::Exchanged, "2.0", "2.0"},
      {"exchanged, old deleted", true, false, SwapStep::Removed, "2.0", "2.0"},
      // Where the file system cannot exchange two names, the old folder is briefly aside; the
      // next sync puts it back.
      {"old folder aside", true, true, SwapStep::AsideMoved, "missing", "1.0"},
      {"new folder in, old still aside", true, true, SwapStep::Renamed, "2.0", "2.0"},
      {"new folder in, old deleted", true, true, SwapStep::Removed, "2.0", "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    // Windows cannot exchange two names: every swap over an installed folder goes aside.
    if (c.installed && !c.noExchange) continue;
#endif
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.installed) install(dir_, "1.0");
    install(fresh_, "2.0");
    swapKilledAfter(c.killedAfter, c.noExchange);
    EXPECT_EQ(folderState(dir_), c.right);
    recoverSwap(dir_);
    EXPECT_EQ(folderState(dir_), c.recovered);
    EXPECT_FALSE(fs::exists(dir_ + ".old"));
    // What is left under the temporary name is cleared by the next unpacking.
    install(fresh_, "3.0");
    ASSERT_TRUE(swapIn(fresh_, dir_));
    EXPECT_EQ(folderState(dir_), "3.0");
    EXPECT_FALSE(fs::exists(fresh_));
  }
}

TEST_F(SwapTest, AFailedRenameKeepsTheInstalledFolder) {
  for (bool noExchange : {false, true}) {
    SCOPED_TRACE(noExchange ? "rename aside" : "exchange");
    fs::remove_all(root_);
    fs::create_directories(root_);
    install(dir_, "1.0");
    SwapOptions o;
    o.noExchange = noExchange;
    auto s = swapIn(root_ + "/no-such-folder", dir_, o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("rename ")) << s.error().text();
    EXPECT_EQ(folderState(dir_), "1.0");
    EXPECT_FALSE(fs::exists(dir_ + ".old"));
  }
}

// The child of swapKilledAfter: the swap, ended by _Exit (no destructor, no flush, as a kill
// leaves it) right after the step the environment names.
TEST(SwapChild, DISABLED_SwapsUntilTheStep) {
  auto from = core::getEnv("QORV_SWAP_FROM"), to = core::getEnv("QORV_SWAP_TO");
  auto endAfter = core::getEnv("QORV_SWAP_END_AFTER");
  ASSERT_TRUE(from && to && endAfter) << "run only by swapKilledAfter";
  SwapOptions o;
  o.noExchange = core::getEnv("QORV_SWAP_NO_EXCHANGE") == "1";
  o.onStep = [at = std::atoi(endAfter->c_str())](SwapStep s) {
    if (static_cast<int>(s) == at) std::_Exit(kEndedAtTheStep);
  };
  auto s = swapIn(*from, *to, o);
  FAIL() << "the swap went past its step: " << (s ? "done" : s.error().text());
}

}  // namespace
}  // namespace extsync
