#include <filesystem>

#include <gtest/gtest.h>

#include "companion/recording_app.h"
#include "companion/services_register.h"
#include "companion/test_devserver.h"
#include "core/files.h"
#include "updater/updater.h"
#include "version/version.h"

namespace {

using companion::testing::DevServer;
using companion::testing::TempHome;

TEST(UpdateService, VersionOfThisBuild) {
  companion::Companion c(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = c});
  auto v = s.call("UpdateService.Version", core::Json::array());
  ASSERT_TRUE(v) << v.error().text();
  if (version::isDevBuild())
    EXPECT_EQ((*v)["version"], "0.0.0-dev");
  else
    EXPECT_EQ((*v)["version"], version::tag());
  EXPECT_LE((*v)["revision"].get<std::string>().size(), 7u);
  EXPECT_EQ((*v)["revision"], version::revision().substr(0, 7));

  // Without an updater, checks and installs fail with a reason instead of doing nothing.
  for (const char* m : {"UpdateService.Check", "UpdateService.Install"}) {
    auto r = s.call(m, core::Json::array());
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().text(), "updates are unavailable: the updater could not be set up");
  }
}

TEST(UpdateService, InstallRefusesWhatItMustNotInstall) {
  TempHome home;
  std::string dir = home.root() + "/release";
  std::filesystem::create_directories(dir);
  std::string manifest = dir + "/latest.json";
  ASSERT_TRUE(core::writeFileAtomic(dir + "/qorv-companion-2.0.0", "new build", 0644));
  DevServer dev({"--manifest", manifest});
  ASSERT_TRUE(dev.ok());

  // The executable the updater would replace: a copy, never the test binary.
  std::string exe = home.root() + "/qorv-companion";
  ASSERT_TRUE(core::writeFileAtomic(exe, "old build", 0755));
  std::vector<std::string> events;
  int restarts = 0;
  updater::Options opts;
  opts.currentVersion = "1.5.0";
  opts.manifestUrl = dev.url() + "/companion/latest.json";
  opts.executablePath = exe;
  opts.emit = [&](std::string name, core::Json) { events.push_back(name); };
  opts.restart = [&](const std::string&, const std::vector<std::string>&) -> core::Status {
    ++restarts;
    return {};
  };
  auto up = updater::Updater::create(opts);
  ASSERT_TRUE(up) << up.error().text();

  companion::Companion c(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = c, .updater = up->get()});

  auto check = s.call("UpdateService.Check", core::Json::array());
  ASSERT_FALSE(check);  // nothing published yet: the server's 404 is the check's failure
  EXPECT_EQ(events.back(), updater::kEventError);

  struct Case {
    std::string version;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"1.5.0", "no update available"},
           {"v1.4.9", "no update available"},
           {"2.0.0", "update manifest is not signed; refusing to install"},
       }) {
    SCOPED_TRACE(tc.version);
    ASSERT_TRUE(core::writeFileAtomic(
        manifest,
        R"({"schemaVersion":1,"version":")" + tc.version +
            R"(","artifacts":[{"url":"qorv-companion-2.0.0","platform":"linux","arch":"amd64"}]})",
        0644));
    ASSERT_TRUE(s.call("UpdateService.Check", core::Json::array()));
    auto r = s.call("UpdateService.Install", core::Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(core::readFile(exe).value(), "old build");
  }
  EXPECT_EQ(restarts, 0);
}

}  // namespace
