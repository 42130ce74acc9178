// The per-user install on Windows, in folders of the test's own: which copy counts as installed,
// and the install itself with the program that the process tests use as its stand-in.
#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "companion/autostart.h"
#include "companion/install.h"
#include "core/files.h"
#include "core/process.h"
#include "support/child.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace companion {
namespace {

using testsupport::TempDir;

std::string winPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(core::pathOf(path), ec);
}

std::string read(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : std::string();
}

TEST(WindowsInstallState, TheTargetInAnySpellingIsInstalled) {
  const std::string local = "C:\\Users\\Jürgen\\AppData\\Local";
  const std::string target = local + "\\Programs\\qorv-companion\\qorv-companion.exe";
  struct Case {
    std::string exe, local;
    bool installed;
    std::string to;
  };
  for (const auto& tc : std::vector<Case>{
           {"C:\\Users\\Jürgen\\Downloads\\qorv-companion.exe", local, false, target},
           {target, local, true, target},
           {"c:/USERS/jürgen/appdata/local/programs/QORV-COMPANION/Qorv-Companion.EXE", local, true,
            target},
           {local + "\\Programs\\.\\x\\..\\qorv-companion\\qorv-companion.exe", local, true,
            target},
           {"\\\\?\\" + target, local, true, target},
           {local + "\\Programs\\qorv-companion\\qorv-companion-old.exe", local, false, target},
           // Nothing to offer without an absolute executable or a folder to install to.
           {"qorv-companion.exe", local, true, ""},
           {target, "", true, ""},
       }) {
    SCOPED_TRACE(tc.exe + " in " + tc.local);
    InstallState st = windowsInstallState(tc.exe, tc.local);
    EXPECT_EQ(st.installed, tc.installed);
    EXPECT_EQ(st.to, tc.to);
  }
}

TEST(WindowsInstallState, TheSameFileUnderAnotherNameIsInstalled) {
  TempDir dir("qorv-install");
  const std::string local = winPath(dir.path());
  const std::string target = windowsInstallTarget(local);
  ASSERT_TRUE(core::makeDirs(core::utf8Of(core::pathOf(target).parent_path()), 0755));
  ASSERT_TRUE(core::writeFileAtomic(target, "MZ", 0755));
  std::error_code ec;
  std::filesystem::create_hard_link(core::pathOf(target), core::pathOf(local + "\\linked.exe"), ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  EXPECT_TRUE(windowsInstallState(local + "\\linked.exe", local).installed);
}

// A download folder with the program in it, and the user's two application-data folders.
class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(applyAutostart(false, ""));
    ASSERT_TRUE(core::makeDirs(downloads_, 0755));
    std::error_code ec;
    std::filesystem::copy_file(core::pathOf(QORV_PROCESS_PROBE), core::pathOf(download_), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void TearDown() override { EXPECT_TRUE(applyAutostart(false, "")); }

  // The stand-in program records in out that it ran and that it began after its starter ended.
  void expectStartedAfter(const std::string& ended, const std::string& out) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return exists(out); }));
    EXPECT_EQ(read(out), "starter ended");
    EXPECT_TRUE(exists(ended));
  }

  TempDir dir_{"qorv-install"};
  const std::string downloads_ = winPath(dir_ / "Downloads");
  const std::string download_ = downloads_ + "\\qorv-companion.exe";
  const std::string local_ = winPath(dir_ / "Local");
  const std::string shortcut_ = startMenuShortcut(winPath(dir_ / "Roaming"));
};

TEST_F(WindowsInstall, CopiesLinksRegistersAndStartsTheCopyOnceTheCallerEnded) {
  // The caller: a process that ends when told to.
  const std::string pidFile = dir_ / "pid", go = dir_ / "go", ended = dir_ / "ended";
  std::thread caller([&] { core::runQuietly({download_, "hold", pidFile, go, ended}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !read(pidFile).empty(); }));
  testsupport::ScopedEnv out("PROBE_OUT", dir_ / "out"), endedEnv("PROBE_STARTER_ENDED", ended);

  InstallState st = windowsInstallState(download_, local_);
  ASSERT_FALSE(st.installed);
  auto s = installNowWindows(st, shortcut_, true, std::stoi(read(pidFile)));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(core::writeFileAtomic(go, "", 0644));
  caller.join();
  expectStartedAfter(ended, dir_ / "out");

  EXPECT_EQ(read(st.to), read(download_));
  EXPECT_FALSE(exists(st.to + ".install"));
  auto linked = shortcutTarget(shortcut_);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_TRUE(windowsInstallState(*linked, local_).installed) << *linked;
  EXPECT_EQ(registeredAutostart().value(), "\"" + st.to + "\" --minimized");
  // The copy now running from there is the installed one.
  EXPECT_TRUE(windowsInstallState(st.to, local_).installed);
}

TEST_F(WindowsInstall, WithoutStartAtLoginNothingIsRegistered) {
  testsupport::ScopedEnv out("PROBE_OUT", dir_ / "out"),
      endedEnv("PROBE_STARTER_ENDED", dir_ / "out.started");
  // A process that has ended already: the copy starts at once.
  ASSERT_TRUE(installNowWindows(windowsInstallState(download_, local_), shortcut_, false, 0));
  ASSERT_TRUE(testsupport::waitUntil([&] { return exists(dir_ / "out"); }));
  EXPECT_EQ(registeredAutostart().value(), std::nullopt);
  EXPECT_TRUE(exists(shortcut_));
}

TEST_F(WindowsInstall, AFailedStepLeavesNoPartialCopyAndRegistersNothing) {
  InstallState st = windowsInstallState(download_, local_);
  struct Case {
    std::string blocked;  // a file where the step needs a folder
    bool copied;          // whether the program file is complete at the target afterwards
  };
  for (const auto& tc : std::vector<Case>{
           {core::utf8Of(core::pathOf(st.to).parent_path()), false},
           {core::utf8Of(core::pathOf(shortcut_).parent_path()), true},
       }) {
    SCOPED_TRACE(tc.blocked);
    ASSERT_TRUE(core::makeDirs(core::utf8Of(core::pathOf(tc.blocked).parent_path()), 0755));
    ASSERT_TRUE(core::writeFileAtomic(tc.blocked, "in the way", 0644));
    auto s = installNowWindows(st, shortcut_, true, 0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("install: ")) << s.error().text();
    EXPECT_EQ(exists(st.to), tc.copied);
    if (tc.copied) {
      EXPECT_EQ(read(st.to), read(download_));
    }
    EXPECT_FALSE(exists(st.to + ".install"));
    EXPECT_EQ(registeredAutostart().value(), std::nullopt);
    ASSERT_TRUE(core::removeFile(tc.blocked));
  }
  EXPECT_FALSE(installNowWindows(windowsInstallState(st.to, local_), shortcut_, true, 0));
}

}  // namespace
}  // namespace companion
