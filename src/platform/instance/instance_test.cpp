// The one-companion-per-configuration lock, across real processes.
#include "platform/instance/instance.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Runs the probe to its end (or to its first line when it holds the lock) and returns what it
// printed; a probe that holds the lock is killed with SIGKILL, so it dies holding it.
std::string probe(const std::string& dir, const std::string& runtime = "") {
  auto p = testsupport::Child::spawn({QORV_INSTANCE_PROBE, dir, runtime});
  if (!p) return p.error().text();
  auto line = p->readLine();
  if (!line) return "";
  if (line->starts_with("held ")) p->kill(SIGKILL);
  return *line;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qorv-instance"};
  const fs::path root_ = tmp_.path();
};

TEST_F(InstanceLockTest, ASecondCopyGetsTheFirstOnesAnswer) {
  std::string dir = (root_ / "config").string();
  auto first = platform::InstanceLock::acquire(dir, "");
  ASSERT_TRUE(first) << first.error().text();
  auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&*first);
  ASSERT_NE(lock, nullptr);
  int asked = 0;
  (*lock)->serve([&] {
    ++asked;
    return std::string("http://127.0.0.1:1234/?k=abc");
  });
  EXPECT_EQ(probe(dir), "answer: http://127.0.0.1:1234/?k=abc");
  EXPECT_EQ(probe(dir), "answer: http://127.0.0.1:1234/?k=abc");
  EXPECT_EQ(asked, 2);
  // Another configuration folder is another companion.
  EXPECT_TRUE(probe((root_ / "other").string()).starts_with("held "));
  // Released with its holder.
  first->emplace<std::string>();
  EXPECT_TRUE(probe(dir).starts_with("held "));
}

TEST_F(InstanceLockTest, NoStaleLockAfterKill9) {
  std::string dir = (root_ / "config").string();
  ASSERT_TRUE(probe(dir).starts_with("held "));              // killed with SIGKILL while holding it
  EXPECT_TRUE(fs::exists(fs::path(dir) / "instance.sock"));  // left behind by the dead copy
  auto again = platform::InstanceLock::acquire(dir, "");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*again));
  auto& lock = std::get<std::unique_ptr<platform::InstanceLock>>(*again);
  lock->serve([] { return std::string("fresh"); });
  EXPECT_EQ(probe(dir), "answer: fresh");
}

TEST_F(InstanceLockTest, ALongFolderPathPutsTheSocketInTheRuntimeFolder) {
  fs::path deep = root_;
  for (int i = 0; i < 6; ++i) deep /= std::string(20, static_cast<char>('a' + i));
  std::string runtime = (root_ / "run").string();
  fs::create_directories(runtime);
  auto first = platform::InstanceLock::acquire(deep.string(), runtime);
  ASSERT_TRUE(first) << first.error().text();
  auto& lock = std::get<std::unique_ptr<platform::InstanceLock>>(*first);
  EXPECT_TRUE(lock->socketPath().starts_with(runtime + "/qorv-companion-"));
  lock->serve([] { return std::string("deep"); });
  EXPECT_EQ(probe(deep.string(), runtime), "answer: deep");
}

}  // namespace
