/*
 * Runs the tracker's bound methods by name against a real Companion, with a temporary home, a
 * recording app and, where delivery matters, a local dev server. Each test calls make() before the
 * other helpers, since it builds the Companion and registers the services that call() and spool()
 * rely on. Documents go into the outbox before the tracker starts; a flush is then judged from its
 * answer, the files left, the emitted events and the status.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "companion/services_register.h"
#include "core/files.h"
#include "core/log.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/tempdir.h"
#include "tracker/engine.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DevServer;
using testsupport::TempHome;

const std::string kToken(64, 'b');

class TrackerServiceTest : public ::testing::Test {
 protected:
  // Points the configuration at a demos folder that exists already, so a started tracker has a
  // folder to read instead of waiting for one to appear.
  void make(config::Config cfg) {
    std::filesystem::create_directories(home_.home() + "/demos");
    cfg.DemosDir = home_.home() + "/demos";
    comp_ = std::make_unique<companion::Companion>(cfg);
    comp_->setApp(&app_);
    companion::registerServices(services_, {.companion = *comp_, .logs = logs_});
  }
  core::Result<core::Json> call(const std::string& name) {
    return services_.call(name, core::Json::array());
  }
  // A document waiting in the tracker's outbox.
  std::string spool(const std::string& replayID) {
    auto dir = config::outboxDir(comp_->configCopy());
    EXPECT_TRUE(dir);
    EXPECT_TRUE(core::makeDirs(*dir, 0700));
    std::string path = *dir + "/" + replayID + ".json";
    EXPECT_TRUE(core::writeFileAtomic(path, R"({"replay_id":")" + replayID + R"("})", 0600));
    return path;
  }

  // Destruction runs in reverse order of declaration: services_ goes before comp_, whose tracker
  // the bound lambdas point to, and comp_ goes before app_, which it was given as a bare pointer.
  TempHome home_;
  testsupport::RecordingApp app_;
  std::shared_ptr<core::log::LogBuffer> logs_ = std::make_shared<core::log::LogBuffer>(500);
  std::unique_ptr<companion::Companion> comp_;
  companion::Services services_;
};

TEST_F(TrackerServiceTest, ServicesRegisterInOrder) {
  make({});
  std::vector<std::string> order;
  for (const auto& n : services_.names()) {
    // Cuts the service out of a full name: in main.TrackerService.Status the second dot is at 19,
    // and 19 - 5 leaves the 14 characters of TrackerService. The 5 has to stay equal to the
    // prefix's length.
    std::string svc = n.substr(companion::kServicePrefix.size(), n.find('.', 5) - 5);
    // Only neighbours are merged, so a service whose methods were not listed together would appear
    // twice and fail the comparison.
    if (order.empty() || order.back() != svc) order.push_back(svc);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"TrackerService", "ScribeService", "PubgService",
                                             "CameraService", "SettingsService", "UpdateService"}));
}

TEST_F(TrackerServiceTest, FlushNowNeedsARunningTrackerWithDelivery) {
  // A server URL without a HookToken leaves delivery off, which is the second refusal below; the
  // first comes from having no engine before start().
  config::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:1";
  make(cfg);
  auto stopped = call("TrackerService.FlushNow");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "tracker is not running");

  std::string waiting = spool("r-1");
  comp_->tracker().start();
  auto off = call("TrackerService.FlushNow");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(),
            "delivery is off — set the server URL and tracker credential first");
  EXPECT_TRUE(std::filesystem::exists(waiting));  // the outbox was not touched
}

TEST_F(TrackerServiceTest, FlushNowSendsTheOutboxAndReportsStatus) {
  DevServer dev({"--token", kToken});
  ASSERT_TRUE(dev.ok());
  config::Config cfg;
  cfg.ServerURL = dev.url();
  cfg.HookToken = kToken;
  make(cfg);
  std::string waiting = spool("r-2");
  comp_->tracker().start();
  // Drops what was recorded so far, including the status start() emits, so the wait below needs a
  // later event.
  app_.clear();

  auto r = call("TrackerService.FlushNow");
  ASSERT_TRUE(r) << r.error().text();
  // The comparison is exact: rejected and waiting are added only when above zero, so it also shows
  // that nothing was set aside or left over.
  EXPECT_EQ(*r, (core::Json{{"sent", 1}, {"failed", 0}}));
  EXPECT_FALSE(std::filesystem::exists(waiting));
  EXPECT_TRUE(app_.waitFor("tracker:status", 1, 10s));
  auto got = core::parseJson(dev.request("GET", "/_dev/matches").body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["replay_id"], "r-2");

  auto status = call("TrackerService.Status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["push_enabled"], true);
  EXPECT_EQ((*status)["pending"], 0);
}

// An outbox retry the server does not take makes the delivery failing, also without a new match;
// the next one it takes clears it.
TEST_F(TrackerServiceTest, AnOutboxRetryThatSendsNothingIsAFailingDelivery) {
  DevServer dev({"--token", kToken});
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev.request("POST", "/_dev/fail", R"({"path":"/hook/","status":503})").status, 200);
  config::Config cfg;
  cfg.ServerURL = dev.url();
  cfg.HookToken = kToken;
  make(cfg);
  spool("r-3");
  comp_->tracker().start();

  auto r = call("TrackerService.FlushNow");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["sent"], 0);
  auto status = call("TrackerService.Status");
  ASSERT_TRUE(status);
  // onFlushed() writes this text when a retry failed and documents still wait, and only if no
  // earlier reason is stored. One waiting document gives "1 match", two would give "2 matches".
  EXPECT_EQ((*status)["delivery_failing"], "the outbox retry left 1 match undelivered");
  EXPECT_EQ(app_.events().back().payload["delivery_failing"], (*status)["delivery_failing"]);

  ASSERT_EQ(dev.request("DELETE", "/_dev/fail").status, 200);
  r = call("TrackerService.FlushNow");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["sent"], 1);
  status = call("TrackerService.Status");
  ASSERT_TRUE(status);
  // The status leaves the key out once the stored reason is empty; a delivery reported as pushed
  // clears it.
  EXPECT_FALSE(status->contains("delivery_failing"));
}

TEST_F(TrackerServiceTest, MatchesAndLogTailAreCopies) {
  make({});
  // Feeds the hook directly, with no engine running. Each decoded match goes to the front of the
  // list, so "new" ends up at index 0 and "old" at 1.
  for (const char* id : {"old", "new"}) {
    tracker::MatchDecoded m;
    m.ReplayID = id;
    comp_->tracker().onDecoded(m);
  }
  comp_->tracker().setDelivery("new", "pushed");
  comp_->tracker().setDelivery("old", "spooled");
  auto m = call("TrackerService.Matches");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0]["replay_id"], "new");
  EXPECT_EQ((*m)[1]["delivery"], "spooled");

  core::log::Logger(logs_).info("first line", {{"n", 1}});
  core::log::Logger(logs_).warn("second line");
  auto tail = call("TrackerService.LogTail");
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_NE((*tail)[0].get<std::string>().find("INFO first line n=1"), std::string::npos);
  EXPECT_NE((*tail)[1].get<std::string>().find("WARN second line"), std::string::npos);

  companion::Companion bare(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = bare});
  auto noRing = s.call("TrackerService.LogTail", core::Json::array());
  ASSERT_TRUE(noRing);
  EXPECT_EQ(*noRing, core::Json::array());
}

}  // namespace

namespace {

// A match of the list opened in full: decoded again from its replay file while it is there.
TEST_F(TrackerServiceTest, MatchIsDecodedFromItsReplayWhileTheFileIsThere) {
  make({});
  // Joined to the folder as configured, as the tracker joins it.
  std::string file = core::joinPath(home_.home() + "/demos", "one.replay");
  std::filesystem::copy_file(std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay",
                             file);
  // The shared replays are read-only, and so is the copy: Windows would refuse to delete it.
  std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  comp_->tracker().start();
  testsupport::waitUntil([&] { return !comp_->tracker().matches().empty(); }, 60s);
  // The wait may run out with nothing decoded; this ends the test before [0] is read from an empty
  // list.
  ASSERT_FALSE(comp_->tracker().matches().empty());
  std::string id = comp_->tracker().matches()[0].ReplayID;
  // Stopping drops the engine but keeps the list of matches, so the detail below is found without
  // a running tracker.
  comp_->tracker().stop();

  auto d = services_.call("TrackerService.Match", core::Json::array({id}));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["replay_id"], id);
  EXPECT_EQ((*d)["placing"], (core::Json{{"position", 93}, {"total_players", 100}}));
  EXPECT_EQ((*d)["stats"]["damage_taken"], 204);
  EXPECT_EQ((*d)["elims"].size(), 8u);
  EXPECT_EQ((*d)["elims"][0]["t_ms"], 77628);
  // No decompressor here: no route, and the reason for it.
  EXPECT_EQ((*d)["route"], core::Json::array());
  EXPECT_EQ((*d)["route_missing"], "no decompressor configured: oodle decompressor unavailable");

  // The row and its path stay in the list, so the next call fails at reading the file, while the
  // unknown id further down already fails at the lookup.
  std::filesystem::remove(file);
  auto gone = services_.call("TrackerService.Match", core::Json::array({id}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "replay file " + core::quotePath(file) +
                " is gone: the detail is read from the replay while it exists");
  auto unknown = services_.call("TrackerService.Match", core::Json::array({"nope"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no decoded match \"nope\" in this run");
}

}  // namespace
