#include "companion/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempHome;

TEST(InstallState, WhereTheCopyRuns) {
  const std::string home = "/home/u";
  struct Case {
    std::string exe;
    bool installed;
  };
  // The "-old" row begins with the whole target path and still does not count, so that comparison
  // is exact; /usr/local/bin counts through the /usr/ prefix.
  for (const auto& tc : std::vector<Case>{
           {"/home/u/Downloads/qorv-companion", false},
           {"/media/usb/qorv-companion", false},
           {"/home/u/.local/bin/qorv-companion", true},
           {"/home/u/.local/bin/qorv-companion-old", false},
           {"/usr/bin/qorv-companion", true},
           {"/usr/local/bin/qorv-companion", true},
           {"/opt/Applications/qorv-companion", false},
       }) {
    auto st = companion::installState(tc.exe, home);
    EXPECT_EQ(st.installed, tc.installed) << tc.exe;
    EXPECT_EQ(st.from, tc.exe);
    EXPECT_EQ(st.to, "/home/u/.local/bin/qorv-companion");
  }
  // Nothing to offer when the executable or the home folder is unknown.
  for (auto [exe, h] : std::vector<std::pair<std::string, std::string>>{
           {"", home}, {"relative/qorv", home}, {"/tmp/qorv", ""}}) {
    auto st = companion::installState(exe, h);
    EXPECT_TRUE(st.installed);
    EXPECT_EQ(st.from, "");
    EXPECT_EQ(st.to, "");
  }
  auto self = companion::runningExecutable();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(self->starts_with("/")) << *self;
  EXPECT_TRUE(std::filesystem::exists(*self));
}

// Whether a copy of this test program that leads a session of its own sleeps in the kernel: the
// starter the install leaves behind, between two looks at whether the caller still runs.
bool aDetachedCopyOfThisProgramSleeps() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code exeErr;
    if (pid == ::getpid() || ::getsid(pid) != pid ||
        fs::read_symlink(e.path() / "exe", exeErr) != self)
      continue;
    std::string wchan;
    std::getline(std::ifstream(e.path() / "wchan"), wchan);
    if (wchan.find("nanosleep") != std::string::npos) return true;
  }
  return false;
}

TEST(InstallNow, CopiesWritesLauncherAndStartsTheCopyOnceTheCallerEnded) {
  TempHome home;
  // The "executable": a script that notes that it was started, next to where it runs from.
  std::string src = home.root() + "/Downloads dir/qorv-companion";
  std::filesystem::create_directories(home.root() + "/Downloads dir");
  ASSERT_TRUE(core::writeFileAtomic(src, "#!/bin/sh\necho started > \"$0.started\"\n", 0755));

  // The process the new copy waits for: alive until the test lets it go.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t waiter = ::fork();
  if (waiter == 0) {
    char c;
    ::close(gate[1]);
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);

  auto st = companion::installState(src, home.home());
  ASSERT_FALSE(st.installed);
  auto s = companion::installNow(st, home.home(), waiter, "PNG bytes");
  ASSERT_TRUE(s) << s.error().text();

  std::string target = home.home() + "/.local/bin/qorv-companion";
  EXPECT_EQ(core::readFile(target).value(), core::readFile(src).value());
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  auto launcher = core::readFile(home.home() + "/.local/share/applications/qorv-companion.desktop");
  ASSERT_TRUE(launcher) << launcher.error().text();
  EXPECT_NE(launcher->find("\nExec=\"" + target + "\"\n"), std::string::npos) << *launcher;
  // The same launcher as the package's: icon, comment, one main category.
  for (const char* line : {"\nIcon=qorv-companion\n", "\nCategories=Utility;\n",
                           "\nComment=Match tracking and more for your stats service account\n"})
    EXPECT_NE(launcher->find(line), std::string::npos) << line << *launcher;
  EXPECT_EQ(core::readFile(companion::launcherIconPath(home.home())).value(), "PNG bytes");
  EXPECT_FALSE(std::filesystem::exists(target + ".install"));
  EXPECT_TRUE(companion::installState(target, home.home()).installed);

  // While the caller lives, the installed copy has not started: the starter has looked, seen the
  // caller running and sleeps until its next look.
  ASSERT_TRUE(testsupport::waitUntil(aDetachedCopyOfThisProgramSleeps, 30s));
  EXPECT_FALSE(std::filesystem::exists(target + ".started"));
  ::close(gate[1]);
  int ws = 0;
  ASSERT_EQ(::waitpid(waiter, &ws, 0), waiter);
  testsupport::waitUntil([&] { return std::filesystem::exists(target + ".started"); }, 10s);
  EXPECT_TRUE(std::filesystem::exists(target + ".started"));
  EXPECT_FALSE(std::filesystem::exists(src + ".started"));

  // An installed copy is not installed again.
  auto again =
      companion::installNow(companion::installState(target, home.home()), home.home(), waiter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "install: already installed (" + target + ")");
}

// A program with debugging data loses it (and its plain symbols) when installed; what is not a
// program is left alone.
TEST(InstallNow, StripsProgramsOnly) {
  if (::access("/usr/bin/strip", X_OK) != 0) GTEST_SKIP() << "binutils are not installed";
  TempHome home;
  std::string copy = home.root() + "/program";
  auto self = core::readFile(QORV_STRIP_PROBE);
  ASSERT_TRUE(self);
  // A precondition: without debugging data in the probe, the checks after stripping would prove
  // nothing.
  ASSERT_NE(self->find(".debug_info"), std::string::npos);
  ASSERT_TRUE(core::writeFileAtomic(copy, *self, 0755));
  EXPECT_TRUE(companion::stripProgram(copy, std::string_view(*self).substr(0, 4)));
  auto stripped = core::readFile(copy).value();
  // Section names are stored as plain text in an ELF file, so a byte search tells whether the
  // section is there.
  EXPECT_EQ(stripped.find(".debug_info"), std::string::npos);
  EXPECT_LT(stripped.size(), self->size());

  std::string script = home.root() + "/script";
  ASSERT_TRUE(core::writeFileAtomic(script, "#!/bin/sh\n", 0755));
  // These four bytes fail the ELF check, so strip is not even started.
  EXPECT_FALSE(companion::stripProgram(script, "#!/b"));
  EXPECT_EQ(core::readFile(script).value(), "#!/bin/sh\n");
}

TEST(InstallNow, MissingSourceStartsNothing) {
  TempHome home;
  std::string src = home.root() + "/gone/qorv-companion";
  // installState() does not look for the file, so the state is a normal "not installed" one and
  // the error comes from reading the source.
  auto s =
      companion::installNow(companion::installState(src, home.home()), home.home(), ::getpid());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "install: open " + src + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/.local/bin/qorv-companion"));
  // A default state has installed set to true, but its empty paths are refused first.
  EXPECT_FALSE(companion::installNow({}, home.home(), ::getpid()));
}

}  // namespace
