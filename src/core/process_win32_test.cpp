// The Windows half of starting programs, against a probe program (process_probe.cpp): the
// command line each argument survives, the wait for the process a program follows, and a
// replacement that keeps the standard streams and finds its predecessor's locks free.
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/winapi.h"
#include "support/child.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

std::string read(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : std::string();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(core::pathOf(path), ec);
}

// Awkward arguments: blanks, quotes, backslashes before quotes and at the end, nothing at all,
// and text beyond ASCII.
const std::vector<std::string> kAwkward = {
    "plain",  "",           "two words",         "say \"hi\"",
    "\"",     "trailing\\", "two\\\\",           "a b\\",
    "a\\\"b", "\\\\\"",     "tab\there",         "C:\\Program Files\\x\\",
    "über",   "日本 語",    "\\\\server\\share", "-x=\"a b\"\\\\"};

TEST(CommandLine, CommandLineToArgvWGivesEveryArgumentBack) {
  std::vector<std::string> argv = {"C:\\Program Files\\qorv\\q.exe"};
  argv.insert(argv.end(), kAwkward.begin(), kAwkward.end());
  std::wstring line = core::win::commandLine(argv);
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(core::win::narrow(parsed[i]));
  LocalFree(parsed);
  EXPECT_EQ(back, argv) << core::win::narrow(line);
}

class ProcessTest : public ::testing::Test {
 protected:
  // The probe under a folder and a name with a blank and a letter beyond ASCII.
  void SetUp() override {
    ASSERT_TRUE(core::makeDirs(dir_ / "with blank", 0755));
    probe_ = dir_ / "with blank/pröbe.exe";
    std::error_code ec;
    std::filesystem::copy_file(core::pathOf(QORV_PROCESS_PROBE), core::pathOf(probe_), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  TempDir dir_{"qorv-process"};
  std::string probe_;
};

TEST_F(ProcessTest, RunQuietlyHandsOverEveryArgumentAndReturnsTheStatus) {
  std::vector<std::string> argv = {probe_, "args", dir_ / "args.json"};
  argv.insert(argv.end(), kAwkward.begin(), kAwkward.end());
  ASSERT_EQ(core::runQuietly(argv), 0);
  auto got = core::parseJson(read(dir_ / "args.json"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->get<std::vector<std::string>>(), kAwkward);

  EXPECT_EQ(core::runQuietly({probe_, "unknown mode"}), 2);
  EXPECT_EQ(core::runQuietly({dir_ / "missing.exe"}), -1);
}

TEST_F(ProcessTest, StartAfterExitStartsTheProgramOnceTheProcessHasEnded) {
  const std::string pidFile = dir_ / "pid", go = dir_ / "go", ended = dir_ / "ended",
                    out = dir_ / "out";
  int holderStatus = -2;
  std::thread holder([&] {
    holderStatus = core::runQuietly({probe_, "hold", pidFile, go, ended});
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !read(pidFile).empty(); }));
  int pid = std::stoi(read(pidFile));

  testsupport::ScopedEnv outEnv("PROBE_OUT", out), endedEnv("PROBE_STARTER_ENDED", ended);
  auto started = core::startAfterExit(probe_, pid);
  ASSERT_TRUE(started) << started.error().text();
  // The program runs but waits for the holder, which ends once told to.
  ASSERT_TRUE(testsupport::waitUntil([&] { return exists(out + ".started"); }));
  ASSERT_TRUE(core::writeFileAtomic(go, "", 0644));
  holder.join();
  EXPECT_EQ(holderStatus, 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return exists(out); }));
  EXPECT_EQ(read(out), "starter ended");
}

TEST_F(ProcessTest, StartAfterExitOfAnEndedProcessStartsAtOnce) {
  const std::string pidFile = dir_ / "pid", go = dir_ / "go", ended = dir_ / "ended",
                    out = dir_ / "out";
  ASSERT_TRUE(core::writeFileAtomic(go, "", 0644));
  ASSERT_EQ(core::runQuietly({probe_, "hold", pidFile, go, ended}), 0);

  testsupport::ScopedEnv outEnv("PROBE_OUT", out), endedEnv("PROBE_STARTER_ENDED", ended);
  ASSERT_TRUE(core::startAfterExit(probe_, std::stoi(read(pidFile))));
  ASSERT_TRUE(testsupport::waitUntil([&] { return exists(out); }));
  EXPECT_EQ(read(out), "starter ended");
}

TEST_F(ProcessTest, ReplaceProcessKeepsTheStreamsAndFreesItsLocksFirst) {
  const std::string mutex = "Local\\qorv-process-test-" + std::to_string(GetCurrentProcessId());
  const std::string stdoutFile = dir_ / "stdout", out = dir_ / "out";
  // The replaced program ends with status 0 as soon as the new one is started.
  ASSERT_EQ(core::runQuietly({probe_, "replace", mutex, stdoutFile, out}), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return exists(out); }));
  EXPECT_EQ(read(out), "free");
  EXPECT_EQ(read(stdoutFile), "new copy\n");
}

TEST_F(ProcessTest, ReplaceProcessWithAMissingProgramFailsAndReturns) {
  auto s = core::replaceProcess(dir_ / "missing.exe", {"missing"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("missing.exe"), std::string::npos) << s.error().text();
}

}  // namespace
