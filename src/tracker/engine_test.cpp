/*
 * Drives an engine over replay files written to a temporary folder and checks what comes out
 * through the hooks, the outbox folder and an in-process dev server. Polls are mostly made by hand
 * with tick, so steps are counted in polls and not in time; Run is called just for the missing
 * folder and in the last test. A new file is noted at one poll and handled at the next if it is
 * unchanged, which is why many steps come as two ticks, while extra ticks show that nothing
 * happens twice. Hook calls land as plain strings in a Recorder owned by the fixture.
 */
#include "tracker/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "replay/walk.h"
#include "replaywriter.h"

namespace tracker {
namespace {

namespace fs = std::filesystem;
// Given both to the dev server and to the engine, so that posts are accepted; one test also
// searches an error text for it.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The live flag changes the header without changing the length, which the live replay test relies
// on and asserts.
std::string replayBytes(bool live = false) {
  replaywriter::HeaderFields h;
  h.isLive = live;
  replaywriter::Replay r(h);
  r.stats(900000, {.Eliminations = 2});
  r.teamStats(900001, {.Position = 5, .TotalPlayers = 100});
  return r.str();
}

// Replaces the whole file; the stream closes on return, so the next tick sees the complete
// content.
void write(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Pins a file's modification time, so that rewriting it can keep its mark.
void setMtime(const fs::path& p, int64_t sec) {
  std::error_code ec;
  // The file clock's epoch depends on the platform, so the Unix seconds are converted instead of
  // being used as a raw count.
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sec))),
      ec);
  ASSERT_FALSE(ec) << ec.message();
}

// Locked because Run calls the hooks on its own thread in the last test while the test thread
// waits here.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> decoded, pushed, errors;
  int beats = 0;

  // The callbacks capture this, so the Recorder must outlive each engine given them; as a fixture
  // member it outlives the engines local to a test.
  Hooks hooks() {
    Hooks h;
    h.Decoded = [this](const MatchDecoded& m) { add(decoded, m.ReplayID); };
    h.Pushed = [this](const std::string& id) { add(pushed, id); };
    h.Error = [this](const std::string& stage, const std::string& file, const core::Error& e) {
      // A decode failure of cut.replay becomes "decode|cut.replay|" plus the text; a folder
      // failure has no file name and so starts with "read dir||".
      add(errors, stage + "|" + file + "|" + e.text());
    };
    h.Heartbeat = [this](const Heartbeat&) {
      std::lock_guard lk(mu);
      ++beats;
      cv.notify_all();
    };
    return h;
  }
  void add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lk(mu);
    v.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits (bounded, only so that a broken engine fails instead of hanging) for a condition.
  bool waitFor(const std::function<bool()>& pred) {
    // The predicate runs with mu held, so it must read the fields directly: calling get from it
    // would lock the same non-recursive mutex twice.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), pred);
  }
  // Returns a copy made under the lock; passing a field by reference does not read it, so callers
  // need no lock of their own.
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps each test in its own folder, and clearing it first drops what an aborted
    // run left behind.
    root =
        fs::path(::testing::TempDir()) /
        ("engine-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    demos = root / "demos";
    fs::create_directories(demos);
  }
  void TearDown() override { fs::remove_all(root); }

  // Leaves the server URL and token empty, so delivery is off until a test sets both.
  Options options() {
    Options o;
    o.Dir = demos.string();
    o.Hooks = rec.hooks();
    return o;
  }
  void ticks(Engine& e, int n) {
    for (int i = 0; i < n; ++i) e.tick(bg);
  }

  fs::path root, demos;
  Recorder rec;
  core::Context bg = core::Context::background();
};

TEST_F(EngineTest, FinishedReplayIsProcessedAtTheSecondPollOnce) {
  Engine e(options());
  write(demos / "a.replay", replayBytes());
  // The first poll has no earlier mark to compare with, so it can only remember the file's size
  // and time.
  ticks(e, 1);
  EXPECT_TRUE(rec.get(rec.decoded).empty());
  ticks(e, 1);
  EXPECT_EQ(rec.get(rec.decoded), std::vector<std::string>{"a"});
  ticks(e, 3);
  EXPECT_EQ(rec.get(rec.decoded).size(), 1u);
  // A replay that changes after it was processed is processed again once it is stable.
  write(demos / "a.replay", replayBytes() + std::string("\2\0\0\0\0\0\0\0", 8));  // one more chunk
  // The eight added bytes change the size, so the mark differs from the processed one even if both
  // writes got the same time. This poll notes the new mark and the next one decodes.
  ticks(e, 1);
  EXPECT_EQ(rec.get(rec.decoded).size(), 1u);
  ticks(e, 1);
  EXPECT_EQ(rec.get(rec.decoded).size(), 2u);
  EXPECT_TRUE(rec.get(rec.errors).empty());
}

TEST_F(EngineTest, FileThatKeepsChangingIsNeverProcessed) {
  Engine e(options());
  std::string bytes = replayBytes();
  // One byte more before each poll means that no two polls in a row see the same mark.
  for (int i = 0; i < 6; ++i) {
    bytes += "x";
    write(demos / "growing.replay", bytes);
    ticks(e, 1);
  }
  EXPECT_TRUE(rec.get(rec.decoded).empty());
  EXPECT_TRUE(rec.get(rec.errors).empty());
}

TEST_F(EngineTest, ShortHeaderIsRetriedSilently) {
  Engine e(options());
  std::string full = replayBytes();
  write(demos / "short.replay", full.substr(0, 30));
  // Two polls would settle the mark; the other two show that a file too short to judge stays
  // pending and is not reported, unlike the unreadable header of bad.replay below.
  ticks(e, 4);
  EXPECT_TRUE(rec.get(rec.decoded).empty());
  EXPECT_TRUE(rec.get(rec.errors).empty());
  write(demos / "short.replay", full);
  ticks(e, 2);
  EXPECT_EQ(rec.get(rec.decoded), std::vector<std::string>{"short"});
}

TEST_F(EngineTest, LiveReplayIsRecheckedUntilTheFlagClears) {
  Engine e(options());
  std::string live = replayBytes(true), over = replayBytes(false);
  // With different lengths the rewrite below would change the mark, and the test would no longer
  // show that the header is read again.
  ASSERT_EQ(live.size(), over.size());
  write(demos / "live.replay", live);
  setMtime(demos / "live.replay", 1700000000);
  ticks(e, 4);
  EXPECT_TRUE(rec.get(rec.decoded).empty());
  // Same size and time: only the header tells that the recording ended.
  write(demos / "live.replay", over);
  setMtime(demos / "live.replay", 1700000000);
  // One poll is enough because the mark has been stable all along. Had the live file been marked
  // as done, it would stay skipped here.
  ticks(e, 1);
  EXPECT_EQ(rec.get(rec.decoded), std::vector<std::string>{"live"});
}

TEST_F(EngineTest, OnlyFilesEndingInReplayAreWatched) {
  Engine e(options());
  for (const char* n : {"UPPER.REPLAY", "x.replay.tmp", "noext", "mixed.RePlay"})
    write(demos / n, replayBytes());
  // The name matches, but a folder is not a replay and must be passed over without an error.
  fs::create_directories(demos / "folder.replay");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((demos / "pipe.replay").c_str(), 0644), 0);  // would block a reader
#endif
  ticks(e, 2);
  auto got = rec.get(rec.decoded);
  std::sort(got.begin(), got.end());
  // The replay id keeps an upper-case ending, which only ".replay" in lower case loses.
  EXPECT_EQ(got, (std::vector<std::string>{"UPPER.REPLAY", "mixed.RePlay"}));
  EXPECT_TRUE(rec.get(rec.errors).empty());
}

TEST_F(EngineTest, UnreadableHeaderIsReportedOnce) {
  Engine e(options());
  write(demos / "bad.replay", std::string(200, 'z'));
  ticks(e, 5);
  auto errs = rec.get(rec.errors);
  // Five polls, one report: a file with a bad header is not tried again while its mark stays the
  // same.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("header|bad.replay|")) << errs[0];
}

// Real replays cut off inside their header chunk, an event chunk and their last chunk: each is
// reported once, at stage decode, and nothing reaches the server. The same replays ending at a
// chunk boundary before their statistics (a player who left early) are delivered.
TEST_F(EngineTest, TruncatedReplayIsADecodeErrorAndNeverDelivered) {
  devserver::Options so;
  so.tokens.push_back(kToken);
  auto server = devserver::Server::start(so);
  ASSERT_TRUE(server);
  Options o = options();
  o.ServerURL = (*server)->baseUrl();
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  Engine e(o);
  std::vector<std::string> cuts, early;
  for (const std::string name : {"Chapter4_Season5", "fv6-v22.00-client", "fv6-v19.00-client"}) {
    auto data = core::readFile(std::string(QORV_TESTDATA_DIR) + "/replays/" + name + ".replay");
    ASSERT_TRUE(data) << data.error().text();
    auto w = replay::Walk(*data, true);
    ASSERT_TRUE(w);
    // Gives an offset in the middle of the first matching chunk's data: with DataStart 1000 and
    // Size 400 the cut is at 1200, leaving that chunk 200 bytes short. Without a match it gives 0,
    // which the ASSERT_GT below turns into a failure.
    auto at = [&](auto pred) {
      auto it = std::find_if(w->Chunks.begin(), w->Chunks.end(), pred);
      return it == w->Chunks.end() ? int64_t{0} : it->DataStart + it->Size / 2;
    };
    int64_t inHeader = at([](const replay::Chunk& c) { return c.Type == replay::ChunkHeader; });
    int64_t inEvent = at([](const replay::Chunk& c) { return c.Type == replay::ChunkEvent; });
    // Drops just the final byte, the smallest possible truncation.
    int64_t inLast = w->FileSize - 1;
    for (int64_t cut : {inHeader, inEvent, inLast}) {
      // The cut must lie beyond the file header; otherwise the file could count as a short header
      // and be retried silently instead of failing to decode.
      ASSERT_GT(cut, w->Header.Size) << name;
      std::string file = fmt::format("{}-{}.replay", name, cut);
      write(demos / file, std::string_view(*data).substr(0, static_cast<size_t>(cut)));
      cuts.push_back(file);
    }
    // Cutting at this chunk's Offset, not inside its data, leaves a file made of whole chunks that
    // merely lacks the statistics.
    auto stats = std::find_if(w->Chunks.begin(), w->Chunks.end(), [](const replay::Chunk& c) {
      return c.Event && c.Event->Metadata == "AthenaMatchStats";
    });
    ASSERT_NE(stats, w->Chunks.end());
    write(demos / (name + "-left-early.replay"),
          std::string_view(*data).substr(0, static_cast<size_t>(stats->Offset)));
    early.push_back(name + "-left-early");
  }
  ticks(e, 4);
  auto errs = rec.get(rec.errors);
  ASSERT_EQ(errs.size(), cuts.size());
  // Only the expected names are sorted. The errors are compared in the order they arrived, so this
  // also requires a poll to take the files in name order.
  std::sort(cuts.begin(), cuts.end());
  for (size_t i = 0; i < cuts.size(); ++i)
    EXPECT_TRUE(errs[i].starts_with("decode|" + cuts[i] +
                                    "|decode: replaydecode: truncated replay: the file ends at "))
        << errs[i];
  std::sort(early.begin(), early.end());
  auto pushed = rec.get(rec.pushed);
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(pushed, early);
  EXPECT_EQ((*server)->service().matches().size(), early.size());
  // Nothing waits in the outbox either, so the failed decodes were not spooled for later.
  EXPECT_EQ(e.OutboxCounts(), std::make_pair(int64_t{0}, int64_t{0}));
}

// Two engines one after the other over the same folder, as two starts of the companion: the
// second sends nothing the first delivered, shows it with its state, and sends what changed.
TEST_F(EngineTest, ARestartSendsNothingAlreadyDelivered) {
  devserver::Options so;
  so.tokens.push_back(kToken);
  auto server = devserver::Server::start(so);
  ASSERT_TRUE(server);
  std::vector<std::string> shown;
  Options o = options();
  o.ServerURL = (*server)->baseUrl();
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  o.StateFile = (root / "conf" / "delivered.json").string();
  // Replaces the Recorder's Decoded hook, while errors still go to rec. An empty part after the
  // colon means a new decode; "a:pushed" means a remembered delivery.
  o.Hooks.Decoded = [&](const MatchDecoded& m) { shown.push_back(m.ReplayID + ":" + m.Delivery); };
  write(demos / "a.replay", replayBytes());
  write(demos / "b.replay", replayBytes());
  {
    // The scope ends the first engine before the second starts. Processed stays empty, so what the
    // second knows can come only from the state file.
    Engine first(o);
    ticks(first, 2);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"a:", "b:"}));
  EXPECT_EQ((*server)->service().matches().size(), 2u);

  shown.clear();
  Engine second(o);
  ticks(second, 3);
  // Shown at the first poll with the state they were left in; nothing posted.
  EXPECT_EQ(shown, (std::vector<std::string>{"a:pushed", "b:pushed"}));
  EXPECT_EQ((*server)->service().matches().size(), 2u);
  // A replay that changed is new.
  write(demos / "b.replay", replayBytes() + std::string("\2\0\0\0\0\0\0\0", 8));
  // The changed size makes b.replay unknown to the log, so it is decoded and posted again: two
  // matches become three, while a.replay adds none.
  ticks(second, 2);
  EXPECT_EQ((*server)->service().matches().size(), 3u);

  // A replay that did not decode is reported once, not again at the next start.
  write(demos / "cut.replay", replayBytes().substr(0, 200));
  ticks(second, 2);
  EXPECT_EQ(rec.get(rec.errors).size(), 1u);
  {
    // The failed decode is in the state file too, so a new engine leaves the error count at one.
    Engine third(o);
    ticks(third, 2);
  }
  EXPECT_EQ(rec.get(rec.errors).size(), 1u);
  fs::remove(demos / "cut.replay");

  // Another server or credential (its own outbox) has none of the matches.
  shown.clear();
  // Server, token and state file stay the same; the different outbox path alone makes the
  // remembered deliveries not apply. Both replays are posted again, so the server's count goes
  // from 3 to 5.
  o.Outbox = (root / "outbox-other").string();
  Engine other(o);
  ticks(other, 2);
  EXPECT_EQ(shown, (std::vector<std::string>{"a:", "b:"}));
  EXPECT_EQ((*server)->service().matches().size(), 5u);
}

// A match that went to the outbox is posted from there only, once, also across a restart; the
// outbox count is what is on disk at every step.
TEST_F(EngineTest, ASpooledMatchIsPostedOnlyFromTheOutbox) {
  devserver::Options so;
  so.tokens.push_back(kToken);
  so.fail.push_back({.path = "/hook/", .status = 503});  // until cleared
  auto server = devserver::Server::start(so);
  ASSERT_TRUE(server);
  std::vector<std::string> shown;
  Options o = options();
  o.ServerURL = (*server)->baseUrl();
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  o.StateFile = (root / "delivered.json").string();
  o.Hooks.Decoded = [&](const MatchDecoded& m) { shown.push_back(m.ReplayID + ":" + m.Delivery); };
  write(demos / "a.replay", replayBytes());
  {
    Engine first(o);
    ticks(first, 2);
    // A 503 can be retried, so the document is spooled: one file waiting, none rejected.
    EXPECT_EQ(first.OutboxCounts(), std::make_pair(int64_t{1}, int64_t{0}));
  }
  (*server)->service().clearFail();
  Engine second(o);
  // The server accepts posts again, so a second delivery of the replay would show up in its
  // matches; these polls must leave the spooled file to Flush.
  ticks(second, 3);
  EXPECT_EQ(shown, (std::vector<std::string>{"a:", "a:spooled"}));
  EXPECT_TRUE((*server)->service().matches().empty()) << "a fresh decode posted a spooled match";
  EXPECT_EQ(second.OutboxCounts(), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(second.Flush(bg), std::make_pair(1, 0));
  EXPECT_EQ(second.OutboxCounts(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ((*server)->service().matches().size(), 1u);
  // Delivered from the outbox is remembered as delivered.
  shown.clear();
  // Flush changed the remembered state from spooled to pushed, and a third engine reads that from
  // the state file.
  Engine third(o);
  ticks(third, 2);
  EXPECT_EQ(shown, (std::vector<std::string>{"a:pushed"}));
  EXPECT_EQ((*server)->service().matches().size(), 1u);
}

TEST_F(EngineTest, DeliveryOffDecodesAndCopiesOnly) {
  Options o = options();
  o.OutDir = (root / "out" / "docs").string();
  o.Outbox = (root / "outbox").string();
  o.Token = kToken;  // no server URL: delivery is off
  Engine e(o);
  EXPECT_FALSE(e.Pusher().Enabled());
  write(demos / "a.replay", replayBytes());
  ticks(e, 2);
  ASSERT_EQ(rec.get(rec.decoded), std::vector<std::string>{"a"});
  auto copy = core::readFile(o.OutDir + "/a.json");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_NE(copy->find("\"replay_id\":\"a\""), std::string::npos);
  // With delivery off the outbox folder is not even created, though its path is set.
  EXPECT_FALSE(fs::exists(o.Outbox));
  EXPECT_EQ(e.Flush(bg), std::make_pair(0, 0));
}

TEST_F(EngineTest, UndeliverableDocumentIsAProcessErrorAndNotCopied) {
  devserver::Options so;
  so.tokens.push_back(kToken);
  so.fail.push_back({.path = "/hook/", .status = 503});
  auto server = devserver::Server::start(so);
  ASSERT_TRUE(server);
  // A regular file where the outbox needs a parent folder makes spooling fail, so with the 503
  // both ways of keeping the match are closed.
  std::ofstream(root / "plainfile") << "x";
  Options o = options();
  o.ServerURL = (*server)->baseUrl();
  o.Token = kToken;
  o.Outbox = (root / "plainfile" / "outbox").string();
  o.OutDir = (root / "out").string();
  Engine e(o);
  write(demos / "a.replay", replayBytes());
  // Four polls give one error: a failed delivery still marks the file as handled, so it is not
  // posted again at each poll.
  ticks(e, 4);
  auto errs = rec.get(rec.errors);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("process|a.replay|push: push: 503 Service Unavailable: "))
      << errs[0];
  EXPECT_NE(errs[0].find("(and could not spool it: "), std::string::npos);
  EXPECT_EQ(errs[0].find(kToken), std::string::npos);
  // The JSON copy is written only for a document that was delivered or spooled, so none may exist
  // here.
  EXPECT_FALSE(fs::exists(root / "out" / "a.json"));
}

TEST_F(EngineTest, FolderErrors) {
  Options o = options();
  o.Dir = (root / "missing").string();
  Engine missing(o);
  auto st = missing.Run(bg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);

  Engine e(options());
  // Polls once while the folder exists, so that the failures below come from its disappearance.
  ticks(e, 1);
  fs::remove_all(demos);
  ticks(e, 3);
  auto errs = rec.get(rec.errors);
  // Each of the three failing polls calls the Error hook; the engine's once-until-it-changes rule
  // is for its log alone.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_TRUE(errs[2].starts_with("read dir||")) << errs[2];
}

TEST_F(EngineTest, OutboxCounts) {
  Options o = options();
  EXPECT_EQ(Engine(o).OutboxCounts(), std::make_pair(int64_t{0}, int64_t{0}));
  o.Outbox = (root / "outbox").string();
  Engine e(o);
  EXPECT_EQ(e.OutboxCounts(), std::make_pair(int64_t{0}, int64_t{0}));
  // Creates the outbox, its rejected folder and a folder named like a document, which must not be
  // counted.
  fs::create_directories(root / "outbox" / "rejected" / "dir.json");
  for (const char* n : {"a.json", "b.json", "c.json.tmp", "rejected/r.json"})
    write(root / "outbox" / n, "{}");
  // a.json and b.json make 2, since c.json.tmp has another ending; r.json makes 1, since dir.json
  // is a folder.
  EXPECT_EQ(e.OutboxCounts(), std::make_pair(int64_t{2}, int64_t{1}));
}

TEST_F(EngineTest, RunPollsDeliversRetriesAndStopsOnCancel) {
  devserver::Options so;
  so.tokens.push_back(kToken);
  auto server = devserver::Server::start(so);
  ASSERT_TRUE(server);
  Options o = options();
  // The extra slash checks that a base URL ending in one still reaches the server's match path.
  o.ServerURL = (*server)->baseUrl() + "/";
  o.Token = kToken;
  o.Outbox = (root / "outbox").string();
  o.Poll = std::chrono::milliseconds(10);
  o.FlushEvery = std::chrono::milliseconds(30);
  fs::create_directories(o.Outbox);
  // Stands for a match left by an earlier run; it can reach the server only through the periodic
  // flush, as no replay has that name.
  write(root / "outbox" / "older.json", R"({"replay_id":"older"})");
  write(demos / "a.replay", replayBytes());
  Engine e(o);
  auto [ctx, cancel] = bg.withCancel();
  core::Status result;
  std::thread t([&, c = ctx] { result = e.Run(c); });
  bool delivered = rec.waitFor([&] { return rec.pushed.size() >= 2 && rec.beats >= 3; });
  // Cancel and join come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. The join also makes result and e
  // readable here.
  cancel();
  t.join();
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(result);
  auto pushed = rec.get(rec.pushed);
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(pushed, (std::vector<std::string>{"a", "older"}));
  EXPECT_EQ((*server)->service().matches().size(), 2u);
  EXPECT_EQ(e.OutboxCounts(), std::make_pair(int64_t{0}, int64_t{0}));
}

}  // namespace
}  // namespace tracker
