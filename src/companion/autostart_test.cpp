#include "companion/autostart.h"

#include <sys/stat.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempHome;

TEST(DesktopExecArg, QuotesAndEscapesForTheExecKey) {
  struct Case {
    std::string in, want;
  };
  // Quoting rule first (\ " ` $ take a backslash inside quotes), then the file's string escape
  // doubles every backslash; % is doubled so it is not a field code.
  for (const auto& tc : std::vector<Case>{
           {"/usr/bin/qorv-companion", R"("/usr/bin/qorv-companion")"},
           {"/home/a b/My Apps/qorv", R"("/home/a b/My Apps/qorv")"},
           {R"(/x/"q"/y)", R"("/x/\\"q\\"/y")"},
           {R"(/x/a\b)", R"("/x/a\\\\b")"},
           {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
           {"/x/100%/y;z&w|v>u<t'", R"("/x/100%%/y;z&w|v>u<t'")"},
       }) {
    auto got = companion::desktopExecArg(tc.in);
    ASSERT_TRUE(got) << tc.in;
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  for (std::string bad : std::vector<std::string>{"/x/a\nExec=/bin/evil", "/x/\t", "/x/\r"}) {
    auto got = companion::desktopExecArg(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "path " + core::quote(bad) + " cannot be written to a desktop entry");
  }
}

TEST(Autostart, EntryWrittenWithMinimizedAndRemoved) {
  TempHome home;
  std::string path = home.xdg() + "/autostart/qorv-companion.desktop";
  ASSERT_EQ(companion::autostartPath().value(), path);

  const std::string exe = home.root() + "/Downloads/qorv companion";
  ASSERT_TRUE(companion::applyAutostart(true, exe));
  auto text = core::readFile(path);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
  EXPECT_NE(text->find("\nExec=\"" + exe + "\" --minimized\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nIcon=qorv-companion\n"), std::string::npos) << *text;

  // Enabling again repeats the same request; the entry stays as it is.
  ASSERT_TRUE(companion::applyAutostart(true, exe));
  EXPECT_EQ(core::readFile(path).value(), *text);

  ASSERT_TRUE(companion::applyAutostart(false, exe));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(companion::applyAutostart(false, exe));  // nothing to remove is fine

  // Without XDG_CONFIG_HOME the entry goes below ~/.config.
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(companion::autostartPath().value(),
            home.home() + "/.config/autostart/qorv-companion.desktop");
}

TEST(Autostart, FailuresAreReported) {
  TempHome home;
  // A file where the autostart folder should be.
  ASSERT_TRUE(core::writeFileAtomic(home.xdg() + "/autostart", "", 0644));
  auto s = companion::applyAutostart(true, "/usr/bin/qorv-companion");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + home.xdg() + "/autostart: not a directory");
  EXPECT_FALSE(companion::applyAutostart(true, ""));
}

}  // namespace
