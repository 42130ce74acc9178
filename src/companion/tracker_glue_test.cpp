/*
 * Tests the tracker's start, stop and hooks against a recording app that keeps the emitted events.
 * The fixture gives each test its own folder and configuration path. Three tests call start() and
 * look at the status and at how long the engine lives; the other two call the hook handlers
 * directly, with no thread running, so the order of events is fixed. Tests that look at the
 * companion's shared fields lock its mutex first.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "companion/recording_app.h"
#include "tracker/engine.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// Points the configuration folder at a temporary one and puts the environment back afterwards.
class TrackerGlue : public ::testing::Test {
 protected:
  // HOME is saved although it is not changed here, because one test unsets it. Leftovers of an
  // earlier run are removed first, so every test starts with an empty demos folder.
  void SetUp() override {
    for (const char* k : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(k);
      saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    root = fs::path(::testing::TempDir()) /
           ("glue-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root / "demos");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) {
      // An empty optional means the variable was not set before, so it is unset again and not left
      // as an empty string.
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    fs::remove_all(root);
  }
  config::Config cfg(std::string demos) {
    config::Config c;
    c.DemosDir = std::move(demos);
    return c;
  }
  // Builds a decoded match with fixed figures: place 2 of 98 and 6 eliminations. The start time is
  // left at its default, which the summary test expects to see as year 1.
  static tracker::MatchDecoded decoded(std::string id, std::string owner, std::string name) {
    tracker::MatchDecoded m;
    m.ReplayID = id;
    m.Doc.ReplayID = id;
    m.Doc.Owner.AccountID = std::move(owner);
    m.Doc.Owner.Name = std::move(name);
    m.Doc.Mode = "battle_royale";
    m.Doc.Placing = {2, 98};
    m.Doc.Stats.Eliminations = 6;
    return m;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  fs::path root;
  RecordingApp app;
};

TEST_F(TrackerGlue, WithoutAConfigDirectoryNothingRuns) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  Companion c(cfg((root / "demos").string()));
  c.app = &app;
  c.start();
  // start() returns before it emits anything when the outbox folder cannot be worked out.
  EXPECT_TRUE(app.events().empty());
  auto s = c.status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Problem, "no config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(TrackerGlue, EngineThatFailsAtOnceStaysRecordedWithItsProblem) {
  // This folder is never created, so the engine's run fails as soon as it looks for it.
  Companion c(cfg((root / "missing").string()));
  c.app = &app;
  c.start();
  // One status from start itself, one from the task when Run returned.
  ASSERT_TRUE(app.waitFor("tracker:status", 2, std::chrono::seconds(30)));
  auto s = c.status().toJson();
  // Running tells that an engine is stored, not that it is still working, so it stays true until
  // stop() below.
  EXPECT_EQ(s["running"], true);
  EXPECT_NE(s["problem"].get<std::string>().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(s["last_beat"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["dir"], (root / "missing").string());
  // The configuration has neither a server address nor a token, and both are needed for pushing.
  EXPECT_EQ(s["push_enabled"], false);
  c.stop();
  EXPECT_FALSE(c.status().Running);
  EXPECT_FALSE(c.status().Problem.empty());  // stop keeps the problem
}

TEST_F(TrackerGlue, RestartEndsTheFirstTrackerBeforeTheSecondRuns) {
  Companion c(cfg((root / "demos").string()));
  c.app = &app;
  c.start();
  ASSERT_TRUE(app.waitFor("tracker:status", 2, std::chrono::seconds(30)));  // a heartbeat came
  // A weak pointer observes the engine without keeping it alive; a shared one would make the
  // expiry check below fail.
  std::weak_ptr<tracker::Engine> first;
  {
    std::lock_guard lk(c.mu);
    first = c.engine;
  }
  c.start();
  // The first engine is only kept alive by its task: gone means the task has ended.
  EXPECT_TRUE(first.expired());
  {
    std::lock_guard lk(c.mu);
    EXPECT_NE(c.engine, nullptr);
    EXPECT_TRUE(c.problem.empty());
  }
  // start() does not reset the last heartbeat, so the one from the first tracker is enough here.
  EXPECT_FALSE(core::isZero(c.status().LastBeat));
  c.stop();
}

TEST_F(TrackerGlue, HooksUpdateMatchesOwnersAndEmitInOrder) {
  Companion c(cfg((root / "demos").string()));
  c.app = &app;
  // The same account comes without a name, with one, and without one again. The name must survive
  // the third match, and the fourth match, which has no account, must add no owner.
  c.onDecoded(decoded("A", "acct1", ""));
  c.onDecoded(decoded("B", "acct1", "Named"));
  c.onDecoded(decoded("C", "acct1", ""));
  c.onDecoded(decoded("D", "", ""));
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.owners, (std::map<std::string, std::string>{{"acct1", "Named"}}));
    ASSERT_EQ(c.matches.size(), 4u);
    EXPECT_EQ(c.matches[0].ReplayID, "D");  // newest first
  }
  // Drops the four match events, so the list below holds only what the delivery calls emit.
  app.clear();
  c.setDelivery("A", "pushed");
  // No row has this id: the events are still sent, and the rows stay as they are.
  c.setDelivery("old outbox item", "pushed");
  c.setDeliveryByFile("B.json", "rejected");
  EXPECT_EQ(app.eventNames(),
            (std::vector<std::string>{"tracker:delivery", "tracker:status", "tracker:delivery",
                                      "tracker:status", "tracker:delivery", "tracker:status"}));
  // Each call emits a delivery and then a status, so the deliveries sit at indexes 0, 2 and 4.
  auto ev = app.events();
  EXPECT_EQ(ev[2].payload.dump(), R"({"replay_id":"old outbox item","state":"pushed"})");
  EXPECT_EQ(ev[4].payload.dump(), R"({"replay_id":"B","state":"rejected"})");
  // Taken only after the delivery calls, which lock the same mutex themselves.
  std::lock_guard lk(c.mu);
  std::vector<std::string> states;
  for (const auto& m : c.matches) states.push_back(m.ReplayID + "=" + m.Delivery);
  EXPECT_EQ(states, (std::vector<std::string>{"D=decoded", "C=decoded", "B=rejected", "A=pushed"}));
}

TEST_F(TrackerGlue, MatchEventCarriesTheSummary) {
  Companion c(cfg((root / "demos").string()));
  c.app = &app;
  c.onDecoded(decoded("A", "acct1", ""));
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "tracker:match");
  // Compares the serialised text, so the order of the keys is checked along with their values.
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"replay_id":"A","started_at":"0001-01-01T00:00:00Z","mode":"battle_royale",)"
            R"("placing":2,"lobby":98,"kills":6,"delivery":"decoded"})");
}

}  // namespace
}  // namespace companion
