#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/json.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/logcapture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "tracker/engine.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// Where the configuration folder goes.
#ifdef _WIN32
constexpr const char* kConfigHomeVar = "APPDATA";
constexpr const char* kNoConfigDir = "no config directory: %AppData% is not defined";
#else
constexpr const char* kConfigHomeVar = "XDG_CONFIG_HOME";
constexpr const char* kNoConfigDir =
    "no config directory: neither $XDG_CONFIG_HOME nor $HOME are defined";
#endif

// Points the configuration folder at a temporary one and puts the environment back afterwards.
class TrackerWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own, so that copies of this test running at once never share one.
    tmp = std::make_unique<testsupport::TempDir>("qorv-tracker-worker");
    root = core::pathOf(tmp->path());
    fs::create_directories(root / "demos");
    configHome.emplace(kConfigHomeVar, core::utf8Of(root / "config"));
    home.emplace("HOME", core::getEnv("HOME"));  // kept as it is, restored if a case unsets it
  }
  void TearDown() override {
    configHome.reset();
    home.reset();
    tmp.reset();
  }
  config::Config cfg(std::string demos) {
    config::Config c;
    c.DemosDir = std::move(demos);
    return c;
  }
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

  std::optional<testsupport::ScopedEnv> configHome, home;
  std::unique_ptr<testsupport::TempDir> tmp;
  fs::path root;
  testsupport::RecordingApp app;
};

TEST_F(TrackerWorkerTest, WithoutAConfigDirectoryNothingRuns) {
  core::setEnv(kConfigHomeVar, std::nullopt);
  core::setEnv("HOME", std::nullopt);
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().start();
  EXPECT_TRUE(app.events().empty());
  auto s = c.tracker().status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Problem, kNoConfigDir);
}

TEST_F(TrackerWorkerTest, EngineThatFailsAtOnceStaysRecordedWithItsProblem) {
  // A file where the folder should be: not a state to wait in, the tracker stopped.
  fs::path notDir = root / "file";
  { std::ofstream(notDir) << "x"; }
  testsupport::LogCapture logs;
  Companion c(cfg(notDir.string()));
  c.setApp(&app);
  c.tracker().start();
  // One status from start itself, one from the task when Run returned.
  ASSERT_TRUE(app.waitFor("tracker:status", 2, std::chrono::seconds(30)));
  auto s = c.tracker().status().toJson();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["problem"], "open " + notDir.string() + ": not a directory");
  EXPECT_EQ(s["dir_missing"], false);
  EXPECT_TRUE(logs.contains(R"(level=ERROR msg="tracker stopped")"));
  EXPECT_EQ(s["last_beat"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["dir"], notDir.string());
  EXPECT_EQ(s["push_enabled"], false);
  c.tracker().stop();
  EXPECT_FALSE(c.tracker().status().Running);
  EXPECT_FALSE(c.tracker().status().Problem.empty());  // stop keeps the problem
}

TEST_F(TrackerWorkerTest, RestartEndsTheFirstTrackerBeforeTheSecondRuns) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().start();
  ASSERT_TRUE(app.waitFor("tracker:status", 2, std::chrono::seconds(30)));  // a heartbeat came
  std::weak_ptr<tracker::Engine> first = c.tracker().engine();
  c.tracker().start();
  // The first engine is only kept alive by its task: gone means the task has ended.
  EXPECT_TRUE(first.expired());
  EXPECT_NE(c.tracker().engine(), nullptr);
  EXPECT_TRUE(c.tracker().status().Problem.empty());
  EXPECT_FALSE(core::isZero(c.tracker().status().LastBeat));
  c.tracker().stop();
}

TEST_F(TrackerWorkerTest, WatchingNeedsARunningEngineAndAFreshHeartbeat) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  tracker::Heartbeat early{std::chrono::system_clock::now(), ""};
  c.tracker().onHeartbeat(early);
  EXPECT_FALSE(c.tracker().watching(early.At));  // a heartbeat alone, no engine

  c.tracker().start();
  // One status from the heartbeat above, one from start, one from the engine's first beat.
  ASSERT_TRUE(app.waitFor("tracker:status", 3, std::chrono::seconds(30)));
  core::TimePoint beat = c.tracker().status().LastBeat;
  ASSERT_FALSE(core::isZero(beat));
  EXPECT_TRUE(c.tracker().watching(beat));
  EXPECT_TRUE(c.tracker().watching(beat + kBeatFresh - std::chrono::seconds(1)));
  EXPECT_FALSE(c.tracker().watching(beat + kBeatFresh));
  c.tracker().stop();
  EXPECT_FALSE(c.tracker().watching(beat));
}

// The tray is told of each change, in order: watching at the first heartbeat, idle once the
// engine stops; a missing folder never shows as watching.
TEST_F(TrackerWorkerTest, TheTrayFollowsWatching) {
  fs::path dir = root / "demos";
  fs::create_directories(dir);
  Companion c(cfg(dir.string()));
  c.setApp(&app);
  auto trayCalls = [&] {
    std::vector<std::string> out;
    for (const auto& call : app.calls())
      if (call.starts_with("tray:")) out.push_back(call);
    return out;
  };
  auto until = [](auto cond) { return testsupport::waitUntil(cond, std::chrono::seconds(36)); };
  c.tracker().start();
  ASSERT_TRUE(until([&] { return !trayCalls().empty(); }));
  EXPECT_EQ(trayCalls(), std::vector<std::string>{"tray:watching"});
  c.tracker().stop();
  EXPECT_EQ(trayCalls(), (std::vector<std::string>{"tray:watching", "tray:idle"}));
  c.tracker().stop();  // nothing changed: nothing said

  app.clear();
  fs::remove_all(dir);
  c.tracker().start();
  ASSERT_TRUE(until([&] { return !c.tracker().status().Problem.empty(); }));
  auto names = app.eventNames();
  size_t seen = std::count(names.begin(), names.end(), "tracker:status");
  ASSERT_TRUE(app.waitFor("tracker:status", seen + 1, std::chrono::seconds(30)));
  c.tracker().stop();
  EXPECT_TRUE(trayCalls().empty());
}

TEST_F(TrackerWorkerTest, CoordinatorStartsRestartsAndStopsTheTracker) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.startWorkers();
  std::weak_ptr<tracker::Engine> first = c.tracker().engine();
  ASSERT_FALSE(first.expired());
  c.restartWorkers();
  EXPECT_TRUE(first.expired());  // stopped and waited for before the new one started
  EXPECT_NE(c.tracker().engine(), nullptr);
  c.stopWorkers();
  EXPECT_EQ(c.tracker().engine(), nullptr);
  EXPECT_FALSE(c.tracker().status().Running);
}

TEST_F(TrackerWorkerTest, HooksUpdateMatchesOwnersAndEmitInOrder) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().onDecoded(decoded("A", "acct1", ""));
  c.tracker().onDecoded(decoded("B", "acct1", "Named"));
  c.tracker().onDecoded(decoded("C", "acct1", ""));
  c.tracker().onDecoded(decoded("D", "", ""));
  EXPECT_EQ(c.tracker().owners(), (std::map<std::string, std::string>{{"acct1", "Named"}}));
  ASSERT_EQ(c.tracker().matches().size(), 4u);
  EXPECT_EQ(c.tracker().matches()[0].ReplayID, "D");  // newest first
  app.clear();
  c.tracker().setDelivery("A", "pushed");
  c.tracker().setDelivery("old outbox item", "pushed");
  c.tracker().setDeliveryByFile("B.json", "rejected");
  EXPECT_EQ(app.eventNames(),
            (std::vector<std::string>{"tracker:delivery", "tracker:status", "tracker:delivery",
                                      "tracker:status", "tracker:delivery", "tracker:status"}));
  auto ev = app.events();
  EXPECT_EQ(ev[2].payload.dump(), R"({"replay_id":"old outbox item","state":"pushed"})");
  EXPECT_EQ(ev[4].payload.dump(), R"({"replay_id":"B","state":"rejected"})");
  std::vector<std::string> states;
  for (const auto& m : c.tracker().matches()) states.push_back(m.ReplayID + "=" + m.Delivery);
  EXPECT_EQ(states, (std::vector<std::string>{"D=decoded", "C=decoded", "B=rejected", "A=pushed"}));
}

TEST_F(TrackerWorkerTest, MatchEventCarriesTheSummary) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().onDecoded(decoded("A", "acct1", ""));
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "tracker:match");
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"replay_id":"A","started_at":"0001-01-01T00:00:00Z","mode":"battle_royale",)"
            R"("placing":2,"lobby":98,"kills":6,"delivery":"decoded"})");
}

// One row per replay: a newer decode of the same replay, or a good decode of a file that failed
// before, takes the old row's place.
TEST_F(TrackerWorkerTest, OneRowPerReplayAndFailedDecodesAsRows) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  auto a = decoded("A", "", "");
  a.File = "a.replay";
  c.tracker().onDecoded(a);
  c.tracker().setDelivery("A", "pushed");
  c.tracker().onDecodeFailed("b.replay", core::Error("decode: walk: not a replay file"));
  a.Result.Warnings = {"86 event payloads failed to decode"};
  c.tracker().onDecoded(a);
  auto rows = c.tracker().matches();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ReplayID, "A");
  EXPECT_EQ(rows[0].Delivery, "decoded");
  EXPECT_EQ(rows[0].toJson()["warnings"],
            core::Json::array({"86 event payloads failed to decode"}));
  EXPECT_EQ(rows[1].Delivery, "failed");
  EXPECT_EQ(rows[1].toJson()["problem"], "decode: walk: not a replay file");
  auto b = decoded("B", "", "");
  b.File = "b.replay";
  c.tracker().onDecoded(b);
  rows = c.tracker().matches();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ReplayID, "B");
  EXPECT_EQ(rows[1].ReplayID, "A");
}

// A route missing for want of a decompressor is said once per match as its reason, and the owner
// warning that only follows from it is not repeated; other warnings stay as they are.
TEST_F(TrackerWorkerTest, AMissingRouteIsItsReasonNotAWarningOfEachMatch) {
  const std::string owner =
      "could not identify the replay's owner: no route to match elimination positions against";
  struct Case {
    std::vector<std::string> warnings;
    std::string routeMissing;
    std::vector<std::string> left;
  } cases[] = {
      {{"no route: no decompressor configured: oodle decompressor unavailable", owner},
       "no decompressor configured: oodle decompressor unavailable",
       {}},
      {{"3 event payloads failed to decode",
        "no route: oodle decompressor unavailable: /x/liboo2.so: file too short", owner},
       "oodle decompressor unavailable: /x/liboo2.so: file too short",
       {"3 event payloads failed to decode"}},
      // A route that failed for another reason is a fault of this match: kept, and so is the
      // owner warning it causes.
      {{"route decode failed: netstream: truncated", owner},
       "",
       {"route decode failed: netstream: truncated", owner}},
  };
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  for (const auto& tc : cases) {
    auto m = decoded("A", "", "");
    m.Result.Warnings = tc.warnings;
    c.tracker().onDecoded(m);
    auto j = c.tracker().matches()[0].toJson();
    EXPECT_EQ(j.value("route_missing", ""), tc.routeMissing);
    EXPECT_EQ(j.value("warnings", std::vector<std::string>{}), tc.left);
    EXPECT_EQ(app.events().back().payload, j);  // tracker:match says the same
  }
}

// A 401/403 on delivery shows as the delivery's problem until a match goes through.
TEST_F(TrackerWorkerTest, ARefusedCredentialIsTheDeliveryProblem) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().onDecoded(decoded("A", "", ""));
  c.tracker().onRefused(401, R"({"error":"unknown tracker token"})");
  EXPECT_EQ(c.tracker().status().toJson()["delivery_problem"],
            "the server refused the tracker credential (401 unknown tracker token) — pair again in "
            "Settings");
  EXPECT_EQ(app.events().back().name, "tracker:status");
  c.tracker().setDelivery("A", "pushed");
  EXPECT_FALSE(c.tracker().status().toJson().contains("delivery_problem"));
}

// The default demos folder does not exist on a fresh machine: the tracker keeps trying and starts
// watching by itself once the folder is there.
TEST_F(TrackerWorkerTest, AMissingFolderIsWatchedOnceItAppears) {
  fs::path later = root / "later";
  testsupport::LogCapture logs;
  Companion c(cfg(later.string()));
  c.setApp(&app);
  c.tracker().start();
  auto until = [](auto cond) { return testsupport::waitUntil(cond, std::chrono::minutes(3)); };
  ASSERT_TRUE(until([&] { return !c.tracker().status().Problem.empty(); }));
  auto s = c.tracker().status();
  EXPECT_EQ(s.Problem, "replay folder " + later.string() +
                           " does not exist — watching starts when it appears");
  EXPECT_TRUE(s.DirMissing);
  EXPECT_EQ(s.toJson()["dir_missing"], true);
  // A state, not a failure of the tracker.
  EXPECT_FALSE(logs.contains("tracker stopped"));
  EXPECT_TRUE(logs.contains(R"(level=INFO msg="waiting for the replay folder")"));
  fs::create_directories(later);
  ASSERT_TRUE(until([&] { return c.tracker().watching(); })) << c.tracker().status().Problem;
  EXPECT_EQ(c.tracker().status().Problem, "");
  EXPECT_FALSE(c.tracker().status().DirMissing);
  c.tracker().stop();
}

// The folder goes away while the tracker watches: every poll reports it, the log says it once,
// and the polls' heartbeats must not paint the tracker as watching; the first good poll after the
// folder is back clears the problem.
TEST_F(TrackerWorkerTest, AFolderGoneWhileWatchingIsTheProblemUntilItIsBack) {
  fs::path dir = root / "demos";
  testsupport::LogCapture logs;
  Companion c(cfg(dir.string()));
  c.setApp(&app);
  c.tracker().start();
  auto until = [](auto cond) { return testsupport::waitUntil(cond, std::chrono::minutes(3)); };
  ASSERT_TRUE(until([&] { return c.tracker().watching(); }));
  fs::remove_all(dir);
  ASSERT_TRUE(until([&] { return !c.tracker().status().Problem.empty(); }));
  std::string want =
      "replay folder " + dir.string() + " does not exist — watching starts when it appears";
  // Two more polls, each with its heartbeat: the problem stays.
  auto names = app.eventNames();
  size_t seen = std::count(names.begin(), names.end(), "tracker:status");
  ASSERT_TRUE(app.waitFor("tracker:status", seen + 2, std::chrono::seconds(30)));
  auto s = c.tracker().status();
  EXPECT_EQ(s.Problem, want);
  EXPECT_TRUE(s.DirMissing);
  EXPECT_FALSE(c.tracker().watching());
  EXPECT_EQ(app.events().back().payload["problem"], want);
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("watch: read dir") != l.npos; }),
            1);

  fs::create_directories(dir);
  ASSERT_TRUE(until([&] { return c.tracker().watching(); })) << c.tracker().status().Problem;
  EXPECT_FALSE(c.tracker().status().DirMissing);
  EXPECT_TRUE(logs.contains("watch: replay folder readable again"));
  c.tracker().stop();
}

// Posts that fail (server down, 5xx) are the delivery's problem until a match gets through.
TEST_F(TrackerWorkerTest, FailingPostsAreTheDeliveryProblemUntilOneGoesThrough) {
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  c.tracker().onDecoded(decoded("A", "", ""));
  EXPECT_FALSE(c.tracker().status().toJson().contains("delivery_failing"));
  c.tracker().onSpooled("A", core::Error("post http://127.0.0.1:1/hook/***/fortnite/match: "
                                         "503 Service Unavailable"));
  auto s = c.tracker().status().toJson();
  EXPECT_EQ(s["delivery_failing"],
            "post http://127.0.0.1:1/hook/***/fortnite/match: 503 Service Unavailable");
  EXPECT_EQ(c.tracker().matches()[0].Delivery, "spooled");
  EXPECT_EQ(app.events().back().name, "tracker:status");
  EXPECT_EQ(app.events().back().payload["delivery_failing"], s["delivery_failing"]);
  c.tracker().setDelivery("A", "pushed");
  EXPECT_FALSE(c.tracker().status().toJson().contains("delivery_failing"));
}

// A restart for the same folder, server and token decodes nothing again; another token does.
TEST_F(TrackerWorkerTest, ARestartCarriesTheHandledReplaysOver) {
  fs::copy_file(fs::path(QORV_TESTDATA_DIR) / "replays/Chapter4_Season5.replay",
                root / "demos/one.replay");
  Companion c(cfg((root / "demos").string()));
  c.setApp(&app);
  auto decodes = [&] {
    size_t n = 0;
    for (const auto& e : app.events()) n += e.name == "tracker:match";
    return n;
  };
  auto beats = [&] {
    size_t n = 0;
    for (const auto& e : app.events()) n += e.name == "tracker:status";
    return n;
  };
  c.tracker().start();
  ASSERT_TRUE(app.waitFor("tracker:match", 1, std::chrono::seconds(300)));
  // A save that changes nothing the tracker uses: two full polls, nothing decoded again.
  c.restartWorkers();
  size_t after = beats();
  ASSERT_TRUE(app.waitFor("tracker:status", after + 3, std::chrono::seconds(300)));
  EXPECT_EQ(decodes(), 1u);
  EXPECT_EQ(c.tracker().matches().size(), 1u);
  // Another credential: the replay goes out again.
  ASSERT_TRUE(c.updateConfig([](config::Config& cfg) -> core::Status {
    cfg.HookToken = std::string(64, 'e');
    return {};
  }));
  c.tracker().start();
  ASSERT_TRUE(app.waitFor("tracker:match", 2, std::chrono::seconds(300)));
  EXPECT_EQ(c.tracker().matches().size(), 1u);  // still one row for the one replay
  // The first credential back: what was handled under it is not sent again either.
  ASSERT_TRUE(c.updateConfig([](config::Config& cfg) -> core::Status {
    cfg.HookToken.clear();
    return {};
  }));
  c.tracker().start();
  size_t back = beats();
  ASSERT_TRUE(app.waitFor("tracker:status", back + 3, std::chrono::seconds(300)));
  EXPECT_EQ(decodes(), 2u);
  c.tracker().stop();
}

// A new process (another Companion over the same configuration folder) lists the folder's
// matches with the delivery state the last one left them in, and posts none of them again.
TEST_F(TrackerWorkerTest, AfterARestartTheMatchListShowsWhatWasDelivered) {
  const std::string token(64, 'd');
  testsupport::DevServer server(testsupport::DevServer::tokenArgs({token}));
  ASSERT_TRUE(server.ok());
  fs::copy_file(fs::path(QORV_TESTDATA_DIR) / "replays/Chapter4_Season5.replay",
                root / "demos/one.replay");
  config::Config conf = cfg((root / "demos").string());
  conf.ServerURL = server.url();
  conf.HookToken = token;
  auto received = [&] {
    auto j = core::parseJson(server.request("GET", "/_dev/matches").body);
    return j && j->is_array() ? j->size() : size_t{0};
  };
  {
    Companion first(conf);
    first.setApp(&app);
    first.tracker().start();
    ASSERT_TRUE(app.waitFor("tracker:delivery", 1, std::chrono::seconds(300)));
    first.tracker().stop();
  }
  ASSERT_EQ(received(), 1u);

  testsupport::RecordingApp again;
  Companion second(conf);
  second.setApp(&again);
  second.tracker().start();
  ASSERT_TRUE(again.waitFor("tracker:match", 1, std::chrono::seconds(300)));
  auto rows = second.tracker().matches();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ReplayID, "one");
  EXPECT_EQ(rows[0].Delivery, "pushed");
  EXPECT_EQ(rows[0].Placing, 93);  // decoded here, from the replay
  // Two more polls: still nothing posted again.
  size_t beats = 0;
  for (const auto& e : again.events()) beats += e.name == "tracker:status";
  ASSERT_TRUE(again.waitFor("tracker:status", beats + 2, std::chrono::seconds(300)));
  EXPECT_EQ(received(), 1u);
  second.tracker().stop();
}

}  // namespace
}  // namespace companion
