// The Windows folders of the configuration: %APPDATA% and %LOCALAPPDATA%, with a user name that
// is not ASCII (UTF-8 inside, UTF-16 at the system).
#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/files.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

// Gives each test a fresh user folder and clears the variables that seed a first run, so values
// set on the developer's machine cannot leak into `loadConfig`.
class WindowsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k :
         {"ZOZIDOVID_URL", "ZOZIDOVID_TOKEN", "ZOZIDOVID_OODLE_DLL", "ZOZIDOVID_ACCOUNT_ID"})
      env_.emplace_back(k, std::nullopt);
    ASSERT_TRUE(core::makeDirs(user_, 0700));
  }
  testsupport::TempDir tmp_{"qorv-config"};
  // Initialised from `tmp_`, so it must stay declared after it.
  const std::string user_ = tmp_.path() + "/Users/Zoë Łukasz";
  // A list builds each guard in place and never moves it, as a growing vector would.
  std::list<testsupport::ScopedEnv> env_;
};

TEST_F(WindowsFolders, SettingsLiveInTheRoamingApplicationData) {
  // Only the user folder exists so far; `saveConfig` has to create the rest of the path.
  const std::string appData = user_ + "\\AppData\\Roaming";
  testsupport::ScopedEnv roaming("APPDATA", appData);
  auto dir = config::configDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, appData + "\\qorv-companion");

  config::Config c = config::loadConfig().cfg;
  c.AccountID = "zoë";
  ASSERT_TRUE(config::saveConfig(c));
  EXPECT_TRUE(std::filesystem::is_regular_file(core::pathOf(*dir + "\\config.json")));
  auto again = config::loadConfig();
  // The streamed text is evaluated only when the check fails, so the empty optional is not read on
  // success.
  EXPECT_FALSE(again.err) << again.err->text();
  EXPECT_EQ(again.cfg.AccountID, "zoë");

  // Destroyed before `roaming`, so the two changes to APPDATA are undone in reverse order.
  testsupport::ScopedEnv none("APPDATA", std::nullopt);
  auto missing = config::configDir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "%AppData% is not defined");
}

TEST_F(WindowsFolders, ReplaysAreWhereTheGameWritesThem) {
  const std::string local = user_ + "\\AppData\\Local";
  testsupport::ScopedEnv localAppData("LOCALAPPDATA", local);
  EXPECT_EQ(config::defaultDemosDir(), local + "\\FortniteGame\\Saved\\Demos");
  config::Config c;
  // A fresh record has an empty `DemosDir`, which selects the default.
  EXPECT_EQ(c.demosDirOrDefault(), local + "\\FortniteGame\\Saved\\Demos");
  testsupport::ScopedEnv none("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(config::defaultDemosDir(), "");
}

}  // namespace
