#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "extsync/extsync.h"
#include "support/extsync/testzip.h"
#include "support/tempdir.h"

namespace extsync {
namespace {

namespace fs = std::filesystem;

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

  // Runs the swap in a child process that is killed with SIGKILL right after `at`.
  void swapKilledAfter(SwapStep at, bool noExchange) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SwapOptions o;
      o.noExchange = noExchange;
      o.onStep = [at](SwapStep s) {
        if (s == at) ::kill(::getpid(), SIGKILL);
      };
      auto s = swapIn(fresh_, dir_, o);
      ::_exit(s ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the child was not stopped there";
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

}  // namespace
}  // namespace extsync
