// The tracker's road end to end: replay folder → engine → qorv-devserver over loopback, with the
// coordinator's glue and its events, and the outbox under failures and a crash.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "replaydecode/decode.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/logcapture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "tracker/engine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;

const std::string kToken = "9e107d9d372bb6826bd81d3542a419d69e107d9d372bb6826bd81d3542a419d6";
const std::string kReplay = std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay";

// Each test gets its own folder and its own server, so the requests and documents the server
// reports belong to that test alone. Tests put the outbox below root themselves.
class TrackerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own per run: two runs of the suite at once must not share it.
    tmp.emplace("road");
    // An empty path means the folder could not be made. Going on would create "demos" in the
    // working directory.
    ASSERT_FALSE(tmp->path().empty());
    root = tmp->path();
    fs::create_directories(root / "demos");
    server.emplace(testsupport::DevServer::tokenArgs({kToken}));
    ASSERT_TRUE(server->ok());
    url = server->url();
  }
  void TearDown() override {
    server.reset();  // SIGTERM by PID
    fs::remove_all(root);
  }

  core::http::Response call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    return server->request(method, path, body);
  }
  // The ASSERT leaves this helper only: the calling test carries on with the failure recorded.
  void fail(const std::string& rule) { ASSERT_EQ(call("POST", "/_dev/fail", rule).status, 200); }
  // Lists the ids as the server returns them and keeps duplicates, so a document delivered twice
  // shows up twice. An answer that is not a JSON array gives an empty list.
  std::vector<std::string> receivedIDs() {
    std::vector<std::string> out;
    auto j = core::parseJson(call("GET", "/_dev/matches").body);
    if (j && j->is_array())
      for (const auto& m : *j) out.push_back(core::jsonText(m, "replay_id"));
    return out;
  }
  // Names of the regular files directly in dir, sorted because directory order is unspecified. A
  // missing folder gives an empty list, so an outbox without a "rejected" folder compares equal to
  // no rejected files; subfolders are not counted either.
  std::vector<std::string> files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The optionals delay construction until SetUp, where a failure can be asserted, and let
  // TearDown stop the server before the folder is removed.
  std::optional<testsupport::TempDir> tmp;
  fs::path root;
  std::optional<testsupport::DevServer> server;
  std::string url;
};

// A replay copied into the watched folder reaches the server as the document's exact bytes, and
// the UI hears about it in order; the token shows up nowhere.
TEST_F(TrackerRoad, RealReplayGoesThroughTheCompanion) {
  testsupport::LogCapture logs;
  // The companion's outbox lives below the configuration folder: a private one for this test.
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", (root / "config").string());
  config::Config cfg;
  cfg.ServerURL = url + "/";
  cfg.HookToken = kToken;
  cfg.DemosDir = (root / "demos").string();
  testsupport::RecordingApp app;
  companion::Companion c(cfg);
  c.setApp(&app);
  // A finished replay already in the folder is noted at the first poll and taken at the second,
  // one poll interval (five seconds) later.
  fs::copy_file(kReplay, root / "demos" / "Chapter4_Season5.replay");
  c.tracker().start();
  ASSERT_TRUE(app.waitFor("tracker:delivery", 1, std::chrono::seconds(60)));
  ASSERT_TRUE(app.waitFor("tracker:status", 3, std::chrono::seconds(30)));
  c.tracker().stop();

  auto expected = replaydecode::DecodeFile(kReplay, {});
  ASSERT_TRUE(expected) << expected.error().text();
  EXPECT_EQ(call("GET", "/_dev/matches").body, "[" + expected->Doc.toJson() + "]");
  auto reqs = core::parseJson(call("GET", "/_dev/requests").body);
  ASSERT_TRUE(reqs && reqs->size() == 1) << call("GET", "/_dev/requests").body;
  EXPECT_EQ((*reqs)[0]["path"], "/hook/" + kToken + "/fortnite/match");

  auto events = app.events();
  size_t m = 0;
  while (m < events.size() && events[m].name != "tracker:match") ++m;
  ASSERT_LT(m + 2, events.size());
  EXPECT_EQ(events[m + 1].name, "tracker:delivery");
  EXPECT_EQ(events[m + 1].payload.dump(), R"({"replay_id":"Chapter4_Season5","state":"pushed"})");
  EXPECT_EQ(events[m + 2].name, "tracker:status");
  EXPECT_EQ(events[m].payload["replay_id"], "Chapter4_Season5");
  EXPECT_EQ(events[m].payload["kills"], expected->Doc.Stats.Eliminations);
  {
    auto matches = c.tracker().matches();
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].Delivery, "pushed");
  }
  EXPECT_TRUE(logs.contains("watching for finished replays"));
  for (const auto& e : events) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// Outcomes of one post and the next two flushes, per server answer.
TEST_F(TrackerRoad, OutboxUnderServerAnswers) {
  testsupport::LogCapture logs;
  // ProcessReplay's post uses up one of the rule's "times". With 1, the first flush already gets
  // through. With 2, the first flush fails as well: the document then stays for the second one, or
  // moves to "rejected" for a 422. Note that 429 is retried although it is a 4xx status, and that
  // a 201 does not count as delivered.
  struct Case {
    std::string rule;  // for the first post and the first flush
    // Written as "sent failed", the pair that Flush returns: "0 1" is no document sent and one
    // failed.
    std::string firstFlush, secondFlush;
    std::vector<std::string> pending, rejected;  // after the first flush
  } cases[] = {
      {R"({"path":"/hook/","status":503,"times":1})", "1 0", "0 0", {}, {}},
      {R"({"path":"/hook/","status":503,"times":2})", "0 1", "1 0", {"m.json"}, {}},
      {R"({"path":"/hook/","status":429,"times":2})", "0 1", "1 0", {"m.json"}, {}},
      {R"({"path":"/hook/","status":201,"times":2})", "0 1", "1 0", {"m.json"}, {}},
      {R"({"path":"/hook/","drop":true,"times":2})", "0 1", "1 0", {"m.json"}, {}},
      {R"({"path":"/hook/","status":422,"times":2})", "0 1", "0 0", {}, {"m.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The server and the other folders last through the loop. A document left in the outbox by the
    // case before would change the counts.
    fs::remove_all(root / "outbox");
    std::vector<std::string> seen;
    tracker::Options o;
    o.Dir = (root / "demos").string();
    o.ServerURL = url;
    o.Token = kToken;
    o.Outbox = (root / "outbox").string();
    o.Hooks.Spooled = [&](const std::string& id, const core::Error& e) {
      seen.push_back("spooled " + id);
      EXPECT_EQ(e.text().find(kToken), std::string::npos);
    };
    o.Hooks.Pushed = [&](const std::string& id) { seen.push_back("pushed " + id); };
    o.Hooks.Rejected = [&](const std::string& f, int status, const std::string&) {
      seen.push_back(fmt::format("rejected {} {}", f, status));
    };
    tracker::Engine e(o);
    fs::copy_file(kReplay, root / "m.replay", fs::copy_options::overwrite_existing);
    fail(c.rule);
    ASSERT_TRUE(e.ProcessReplay(core::Context::background(), (root / "m.replay").string()));
    // The first post fails in each case, yet ProcessReplay succeeds because the document is kept
    // in the outbox. Even the 422 only spools here; sorting into "rejected" is left to the flush.
    EXPECT_EQ(seen.front(), "spooled m");
    EXPECT_EQ(files(root / "outbox"), std::vector<std::string>{"m.json"});
    auto [s1, f1] = e.Flush(core::Context::background());
    EXPECT_EQ(fmt::format("{} {}", s1, f1), c.firstFlush);
    EXPECT_EQ(files(root / "outbox"), c.pending);
    EXPECT_EQ(files(root / "outbox" / "rejected"), c.rejected);
    auto [s2, f2] = e.Flush(core::Context::background());
    EXPECT_EQ(fmt::format("{} {}", s2, f2), c.secondFlush);
    EXPECT_TRUE(files(root / "outbox").empty());
    if (!c.rejected.empty())
      EXPECT_EQ(seen.back(), "rejected m.json 422");
    else
      EXPECT_EQ(seen.back(), "pushed m");
    // Clears the rule, so that nothing of it can reach the next case.
    ASSERT_EQ(call("DELETE", "/_dev/fail").status, 200);
  }
  // The server took each document once, exactly as it was spooled.
  auto doc = replaydecode::DecodeFile((root / "m.replay").string(), {});
  ASSERT_TRUE(doc);
  // Six cases with one rejected for good leave five deliveries, each under the id m.
  EXPECT_EQ(receivedIDs(), std::vector<std::string>(5, "m"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(TrackerRoad, ServerDownThenBackDeliversTheSpooledDocument) {
  // A port that nothing listens on.
  std::string dead = fmt::format("http://127.0.0.1:{}", testsupport::freeLoopbackPort());

  tracker::Options o;
  o.Dir = (root / "demos").string();
  o.ServerURL = dead;
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  std::string spooledErr;
  o.Hooks.Spooled = [&](const std::string&, const core::Error& e) { spooledErr = e.text(); };
  tracker::Engine down(o);
  fs::copy_file(kReplay, root / "a b.replay");
  ASSERT_TRUE(down.ProcessReplay(core::Context::background(), (root / "a b.replay").string()));
  EXPECT_EQ(files(root / "outbox"), std::vector<std::string>{"a_b.json"});
  // The error names the address with *** where the token stood, so the text can be logged or
  // displayed.
  EXPECT_NE(spooledErr.find("/hook/***/fortnite/match"), std::string::npos) << spooledErr;
  EXPECT_EQ(spooledErr.find(kToken), std::string::npos);
  EXPECT_EQ(down.OutboxCounts(), std::make_pair(int64_t{1}, int64_t{0}));

  // The second engine gets the same outbox and a live address. The folder alone carries the
  // document from one engine to the other.
  o.ServerURL = url;
  std::vector<std::string> pushed;
  o.Hooks.Pushed = [&](const std::string& id) { pushed.push_back(id); };
  tracker::Engine up(o);
  EXPECT_EQ(up.Flush(core::Context::background()), std::make_pair(1, 0));
  EXPECT_EQ(pushed, std::vector<std::string>{"a_b"});  // the file's name, not the replay id
  EXPECT_TRUE(files(root / "outbox").empty());
  EXPECT_EQ(receivedIDs(), std::vector<std::string>{"a b"});
}

TEST_F(TrackerRoad, UserFlushDuringTheEngineFlushPostsEachFileOnce) {
  fs::create_directories(root / "outbox");
  for (int i = 0; i < 10; ++i)
    std::ofstream(root / "outbox" / fmt::format("q{}.json", i))
        << fmt::format(R"({{"replay_id":"q{}"}})", i);
  // The delay of 20 ms per post stretches the flush, which makes it likely that the two threads
  // really overlap.
  fail(R"({"path":"/hook/","delay_ms":20})");
  tracker::Options o;
  o.Dir = (root / "demos").string();
  o.ServerURL = url;
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  tracker::Engine e(o);
  std::pair<int, int> a, b;
  std::thread engineFlush([&] { a = e.Flush(core::Context::background()); });
  std::thread userFlush([&] { b = e.Pusher().Flush(core::Context::background()); });
  engineFlush.join();
  userFlush.join();
  // Timing decides how the ten files are divided between the two flushes, so only the sum is
  // fixed. A flush that finds a file already taken by the other must not count it as failed.
  EXPECT_EQ(a.first + b.first, 10);
  EXPECT_EQ(a.second + b.second, 0);
  auto ids = receivedIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9"}));
}

// A process killed while it spools leaves only whole documents, and every document it reported
// as spooled is there.
// Starts of the tracker one after another over the same folder, as restarts of the companion:
// each replay reaches the server exactly once, also when the server fails during the first start
// (the matches wait in the outbox) and when the second start is killed with SIGKILL.
TEST_F(TrackerRoad, StartsInARowDeliverEachReplayOnce) {
  struct Case {
    const char* name;
    bool serverFailsFirst;
    bool killSecond;
  } cases[] = {
      {"server up", false, false},
      {"server failing during the first start", true, false},
      {"second start killed", false, true},
      {"server failing, then the second start killed", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "s" + std::to_string(n++);
    fs::path dir = root / (tag + "-demos"), outbox = root / (tag + "-outbox");
    std::string state = (root / (tag + "-conf") / "delivered.json").string();
    fs::create_directories(dir);
    const std::vector<std::string> ids = {tag + "-a", tag + "-b", tag + "-c"};
    for (const auto& id : ids) fs::copy_file(kReplay, dir / (id + ".replay"));
    auto start = [&] {
      auto child =
          Child::spawn({QORV_WATCH_CHILD, dir.string(), outbox.string(), state, url, kToken});
      EXPECT_TRUE(child) << child.error().text();
      return child;
    };
    // Reads what a start does until every replay is delivered (shown as delivered, or pushed by
    // this start) and three more polls went by; returns the lines.
    auto settle = [&](Child& child) {
      std::vector<std::string> lines;
      std::set<std::string> settled;
      int beats = 0;
      while (beats < 3) {
        auto line = child.readLine();
        if (!line) {
          ADD_FAILURE() << line.error().text();
          break;
        }
        lines.push_back(*line);
        for (const auto& id : ids)
          if (*line == "decoded " + id + " pushed" || *line == "pushed " + id) settled.insert(id);
        if (settled.size() == ids.size() && *line == "beat") ++beats;
      }
      return lines;
    };

    if (c.serverFailsFirst) fail(R"({"path":"/hook/","status":503})");
    {
      auto first = start();
      ASSERT_TRUE(first);
      size_t outcomes = 0;
      while (outcomes < ids.size()) {
        auto line = first->readLine();
        ASSERT_TRUE(line) << line.error().text();
        if (line->starts_with(c.serverFailsFirst ? "spooled " : "pushed ")) ++outcomes;
      }
      first->stop();
    }
    if (c.serverFailsFirst) {
      ASSERT_EQ(call("DELETE", "/_dev/fail").status, 200);
    }

    auto second = start();
    ASSERT_TRUE(second);
    if (c.killSecond) {
      // Killed while it goes through the remembered replays.
      auto line = second->readLine();
      ASSERT_TRUE(line) << line.error().text();
      second->kill(SIGKILL);
      second = start();
      ASSERT_TRUE(second);
    }
    std::vector<std::string> lines = settle(*second);
    second->stop();
    for (const auto& id : ids) {
      // Nothing the first start handled is decoded as new or spooled again.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "decoded " + id + " new"), 0) << id;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "spooled " + id), 0) << id;
    }
    auto got = receivedIDs();
    for (const auto& id : ids) EXPECT_EQ(std::count(got.begin(), got.end(), id), 1) << id;
    EXPECT_TRUE(files(outbox).empty());
  }
}

// A process killed while it spools leaves only whole documents, and every document it reported
// as spooled is there.
TEST_F(TrackerRoad, KillDuringSpoolingLosesNothingAndLeavesNoHalfFile) {
  fs::path outbox = root / "outbox";
  auto child = Child::spawn({QORV_SPOOL_CHILD, outbox.string(), "http://127.0.0.1:1"});
  ASSERT_TRUE(child) << child.error().text();
  std::map<std::string, int> reported;  // id → latest sequence reported
  // The child cycles through eight ids, so 24 lines are three rounds and the map ends with eight
  // entries holding the sequences 16 to 23.
  for (int i = 0; i < 24; ++i) {
    auto line = child->readLine();
    ASSERT_TRUE(line) << line.error().text();
    auto sp = line->rfind(' ');
    // For "spooled crash-3 19" the id starts after the eight characters of "spooled " and ends at
    // the last space, which gives crash-3 → 19.
    reported[line->substr(8, sp - 8)] = std::stoi(line->substr(sp + 1));
  }
  child->kill(SIGKILL);
  auto names = files(outbox);
  for (const auto& [id, seq] : reported) {
    auto body = core::readFile((outbox / (id + ".json")).string());
    ASSERT_TRUE(body) << id;
    auto j = core::parseJson(*body);
    ASSERT_TRUE(j) << id << " is not whole";
    // The child may have replaced the document in a later round before the kill arrived, so the
    // stored sequence can be higher than the reported one, but never lower.
    EXPECT_GE(core::jsonInt((*j)["stats"], "eliminations"), seq);
  }
  for (const auto& n : names) {
    // A kill in the middle of a write may leave a file under another name. Only the .json names
    // have to hold whole documents.
    if (!n.ends_with(".json")) continue;
    EXPECT_TRUE(core::parseJson(*core::readFile((outbox / n).string()))) << n;
  }
  // And the outbox drains completely.
  ASSERT_EQ(call("POST", "/_dev/tokens",
                 R"({"token":"00000000000000000000000000000000000000000000000000000000deadbeef"})")
                .status,
            200);
  tracker::Pusher p(url, "00000000000000000000000000000000000000000000000000000000deadbeef",
                    outbox.string(), {});
  auto [sent, failed] = p.Flush(core::Context::background());
  // One document per distinct id, so eight and not 24: a later round replaces the file of the
  // earlier one.
  EXPECT_EQ(sent, static_cast<int>(reported.size()));
  EXPECT_EQ(failed, 0);
}

}  // namespace
