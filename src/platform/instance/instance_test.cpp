// The one-companion-per-configuration lock, across real processes.
#include "platform/instance/instance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Runs the probe to its end (or to its first line when it holds the lock) and returns what it
// printed; the probe is exec'd, so the pid it prints is the one to end.
std::string probe(const std::string& dir, const std::string& runtime = "") {
  std::string cmd = "exec " + std::string(QORV_INSTANCE_PROBE) + " '" + dir + "' '" + runtime + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char line[4096] = {};
  std::string out = std::fgets(line, sizeof line, p) != nullptr ? line : "";
  if (out.starts_with("held ")) {
    ::kill(std::stoi(out.substr(5)), SIGKILL);  // dies holding the lock
  }
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorv-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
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
