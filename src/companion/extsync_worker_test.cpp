/*
 * Runs the extension sync against a local development server and checks the folder on disk, the
 * log lines and the state shown to the page. Tests publish an archive, then either start the
 * schedule and wait for its log line, or call syncOnce directly, which finishes on the test's own
 * thread. The server URL reaches the worker through the Companion's configuration, so changing it
 * there redirects the next sync.
 */
#include "companion/extsync_worker.h"

#include <thread>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "companion/services_register.h"
#include "config/config.h"
#include "core/log.h"
#include "extsync/extsync.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/extsync/testzip.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testsupport::DevServer;
using testsupport::TempHome;

// Gives each test its own home, server and log capture. Tests create the Companion themselves as a
// local, so it and its worker end before these members do.
class ExtSyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    dir_ = config::extensionDir().value();
    // Makes sure the extension folder lies inside the temporary home before a test lets a sync
    // write to it.
    ASSERT_TRUE(dir_.starts_with(home_.xdg())) << dir_;
  }

  // Takes the announced version and the one inside the archive separately, so that a test can make
  // them disagree, as with "2.0" and "1.9".
  void publish(const std::string& version, const std::string& archiveVersion) {
    auto archive = extsync::testing::buildZip(extsync::testing::extensionEntries(archiveVersion));
    ASSERT_EQ(server_.request("PUT", "/_dev/extension?version=" + version, archive).status, 200);
  }
  // Sets the URL in memory without saving it and starts no worker; a test chooses between start()
  // and syncOnce().
  std::unique_ptr<Companion> make(const std::string& url) {
    config::Config c;
    c.ServerURL = url;
    return std::make_unique<Companion>(c);
  }
  // The extension's log lines from the level on ("level=INFO msg=\"extension: …\" …").
  std::vector<std::string> extensionLines() {
    std::vector<std::string> out;
    // Cuts off what precedes "level=", so lines compare exactly. A line without " level=" is kept
    // whole, because npos + 1 wraps round to 0.
    for (const auto& l : log_.lines())
      if (auto at = l.find(" level="); l.find("msg=\"extension: ") != std::string::npos)
        out.push_back(l.substr(at + 1));
    return out;
  }
  // Needed after start(), where the sync runs on the task's thread and its line appears at some
  // later moment.
  void waitForLine(const std::string& text) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return log_.contains(text); }, 20s))
        << "no log line with " << text;
  }

  TempHome home_;
  DevServer server_;
  testsupport::LogCapture log_;
  std::string dir_;
};

TEST_F(ExtSyncWorkerTest, SyncsAtStartAndLogsTheUpdate) {
  publish("1.4.0", "1.4.0");
  // The added slash checks that a server URL ending in one still works.
  auto comp = make(server_.url() + "/");
  comp->extSync().start();
  waitForLine("extension: folder updated");
  // One line exactly: the schedule syncs at once and the next sync is an hour away.
  EXPECT_EQ(extensionLines(), std::vector<std::string>{
                                  "level=INFO msg=\"extension: folder updated \u2014 Chrome picks "
                                  "it up on restart\" version=1.4.0 dir=" +
                                  dir_});
  EXPECT_EQ(extsync::InstalledVersion(dir_), "1.4.0");
  comp->extSync().stop();  // returns without waiting; the coordinator's end waits
  comp.reset();
}

TEST_F(ExtSyncWorkerTest, OneSyncLogsFailuresOnlyAndReadsTheServerAfresh) {
  auto comp = make(server_.url());
  // Nothing published: no line at all.
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_TRUE(extensionLines().empty());

  // The server announces 2.0 but the archive holds 1.9, so the sync must refuse it.
  publish("2.0", "1.9");
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_EQ(extensionLines(), std::vector<std::string>{
                                  "level=WARN msg=\"extension: sync\" err=\"archive says version "
                                  "\\\"1.9\\\", server says \\\"2.0\\\"\""});
  // Neither the empty sync nor the refused archive may leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir_));

  // A settings change reaches the next sync without a restart.
  DevServer other;
  ASSERT_TRUE(other.ok());
  auto archive = extsync::testing::buildZip(extsync::testing::extensionEntries("3.0"));
  ASSERT_EQ(other.request("PUT", "/_dev/extension?version=3.0", archive).status, 200);
  // updateConfig stores the new URL in the live configuration, and syncOnce takes a fresh copy on
  // each call, so no restart is needed.
  ASSERT_TRUE(comp->updateConfig([&](config::Config& c) -> core::Status {
    c.ServerURL = other.url();
    return {};
  }));
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_EQ(extsync::InstalledVersion(dir_), "3.0");
  // The same version again: nothing to say.
  size_t before = extensionLines().size();
  comp->extSync().syncOnce(core::Context::background());
  // The sync succeeds without updating anything, and syncOnce logs a success only when the folder
  // changed.
  EXPECT_EQ(extensionLines().size(), before);
}

// The page shows what the folder holds, when the last sync ended and how: the state follows each
// sync, through SettingsService.Extension and the extension:status event.
TEST_F(ExtSyncWorkerTest, TheStateOfTheFolderFollowsEachSync) {
  auto comp = make(server_.url());
  testsupport::RecordingApp app;
  comp->setApp(&app);
  Services services;
  registerServices(services, {.companion = *comp});
  // Asks the service anew on each call, so a result shows the state at that moment.
  auto shown = [&] { return *services.call("SettingsService.Extension", core::Json::array()); };
  // Before the first sync no state is stored: the version is read from the folder, which does not
  // exist yet, and the sync time is still the zero time.
  EXPECT_EQ(shown(), (core::Json{{"version", ""},
                                 {"dir", dir_},
                                 {"last_sync", "0001-01-01T00:00:00Z"},
                                 {"last_error", ""}}));

  publish("1.4.0", "1.4.0");
  comp->extSync().syncOnce(core::Context::background());
  auto ok = shown();
  EXPECT_EQ(ok["version"], "1.4.0");
  EXPECT_EQ(ok["last_error"], "");
  EXPECT_NE(ok["last_sync"], "0001-01-01T00:00:00Z");
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().back().name, "extension:status");
  // Event and service must agree, as syncOnce stores and emits the same ExtensionState.
  EXPECT_EQ(app.events().back().payload, ok);

  // A failed sync keeps the installed version and says why.
  publish("2.0", "1.9");
  comp->extSync().syncOnce(core::Context::background());
  auto failed = shown();
  // The version stays at what is installed, 1.4.0, not the 2.0 that was offered; the reason goes
  // into last_error alone.
  EXPECT_EQ(failed["version"], "1.4.0");
  EXPECT_EQ(failed["last_error"], R"(archive says version "1.9", server says "2.0")");
  EXPECT_EQ(app.events().back().payload, failed);
}

}  // namespace
}  // namespace companion
