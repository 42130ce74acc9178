/*
 * These tests drive real pushers against a development server started afresh for each test, with
 * an outbox folder of the test's own. A test queues failures on the server, calls Send or Flush,
 * then compares up to three records of the outcome: the bodies the server took, the files left in
 * the outbox, and the hook events in order. Queued failures are used up in the order they were
 * added, so the order of failNext, Send and Flush calls decides which post meets which answer.
 */
#include "tracker/pusher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "support/child.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace tracker {
namespace {

namespace fs = std::filesystem;
// The server and the pushers share this value, and the last test searches every captured text for
// it.
const std::string kToken = "5f0c1e2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

// Equal ids give equal JSON, so a test can call this again to get the expected bytes instead of
// keeping the first document.
fortnite::MatchDoc doc(std::string id) {
  fortnite::MatchDoc d;
  d.ReplayID = std::move(id);
  d.Placing = {3, 97};
  d.Stats.Eliminations = 4;
  return d;
}

// What the hooks saw, in order.
struct Seen {
  // Hooks also run on the flush threads of some tests, so both adding and reading take this lock.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare or walk it without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return events;
  }
};

class PusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the folders of different tests apart, and the removal below clears
    // what an interrupted run left behind.
    dir =
        fs::path(::testing::TempDir()) /
        ("pusher-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    // Only the path is set here. A test that puts files into the outbox itself has to create the
    // folder first.
    outbox = (dir / "outbox").string();
    devserver::Options o;
    o.tokens.push_back(kToken);
    auto s = devserver::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  void TearDown() override { fs::remove_all(dir); }

  Hooks hooks() {
    Hooks h;
    // The id differs by path: Send reports the replay id ("id one"), while Flush knows only the
    // file name and reports that without its extension ("id_one").
    h.Pushed = [this](const std::string& id) { seen.add("pushed " + id); };
    // The error text goes to a separate list because it varies, while the event list is compared
    // as a whole.
    h.Spooled = [this](const std::string& id, const core::Error& e) {
      seen.add("spooled " + id);
      errors.add(e.text());
    };
    h.Rejected = [this](const std::string& f, int status, const std::string& body) {
      seen.add(fmt::format("rejected {} {} {}", f, status, body));
    };
    h.Flushed = [this](int sent, int failed) {
      seen.add(fmt::format("flushed {} {}", sent, failed));
    };
    return h;
  }
  std::unique_ptr<Pusher> pusher(std::string base = "") {
    // The two extra slashes make the ordinary tests also cover the removal of trailing slashes
    // from the base.
    return std::make_unique<Pusher>(base.empty() ? server->baseUrl() + "//" : base, kToken, outbox,
                                    hooks());
  }
  void failNext(int status, int times = 1) {
    server->service().addFail({.path = "/hook/", .status = status, .times = times});
  }
  // Folders are not listed, which is why the outbox counts as empty while its "rejected" folder
  // exists.
  std::vector<std::string> files(const std::string& sub = "") {
    return testsupport::fileNames((fs::path(outbox) / sub).string());
  }

  fs::path dir;
  std::string outbox;
  std::unique_ptr<devserver::Server> server;
  Seen seen, errors;
  core::Context bg = core::Context::background();
};

TEST(SanitiseName, ReplacesEachOtherByteWithOneUnderscore) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"UnsavedReplay-2023.09.07-20.15.03", "UnsavedReplay-2023.09.07-20.15.03"},
      {"a b/c", "a_b_c"},
      {"Zürich", "Z__rich"},  // two bytes of UTF-8, two underscores
      {"../x", ".._x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitiseName(c.in), c.want) << c.in;
}

TEST_F(PusherTest, SendPostsTheDocumentBytes) {
  auto p = pusher();
  ASSERT_TRUE(p->Send(bg, doc("m1")));
  EXPECT_EQ(seen.all(), std::vector<std::string>{"pushed m1"});
  // Comparing with toJson() shows that the body arrives byte for byte, not merely as equivalent
  // JSON.
  EXPECT_EQ(server->service().matches(), std::vector<std::string>{doc("m1").toJson()});
  EXPECT_TRUE(files().empty());
}

TEST_F(PusherTest, TemporaryFailuresStayQueuedAndAreRetried) {
  // Of the successes, 201 and 204 do not count as delivered, and 429 is the 4xx status that does
  // not count as a refusal.
  for (int status : {503, 500, 429, 201, 204, 302}) {
    SCOPED_TRACE(status);
    auto p = pusher();
    failNext(status);
    ASSERT_TRUE(p->Send(bg, doc("id one")));
    ASSERT_EQ(files(), std::vector<std::string>{"id_one.json"});
    EXPECT_EQ(*core::readFile(outbox + "/id_one.json"), doc("id one").toJson());
    // The first failure was used up by Send. This one meets the first flush, giving (0, 1), and
    // the second flush finds none left, giving (1, 0).
    failNext(status);
    EXPECT_EQ(p->Flush(bg), std::make_pair(0, 1));
    EXPECT_EQ(files(), std::vector<std::string>{"id_one.json"});
    EXPECT_EQ(p->Flush(bg), std::make_pair(1, 0));
    EXPECT_TRUE(files().empty());
    // A failed retry adds no second "spooled" event; it shows only in the count of "flushed 0 1".
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"spooled id one", "flushed 0 1",
                                                    "pushed id_one", "flushed 1 0"}));
    seen.events.clear();
  }
  // Unlike the events, the errors are not cleared between rounds, so the first entry belongs to
  // the 503 round.
  EXPECT_NE(errors.all()[0].find("push: 503 Service Unavailable: "), std::string::npos);
}

TEST_F(PusherTest, RefusalsAreQuarantinedAtTheNextFlush) {
  for (int status : {400, 401, 403, 404, 422}) {
    SCOPED_TRACE(status);
    auto p = pusher();
    // One failure is for Send, which spools even a refused document, and one for the flush, which
    // is what moves it to "rejected".
    failNext(status, 2);
    ASSERT_TRUE(p->Send(bg, doc("r")));
    EXPECT_EQ(p->Flush(bg), std::make_pair(0, 1));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(files("rejected"), std::vector<std::string>{"r.json"});
    EXPECT_EQ(*core::readFile(outbox + "/rejected/r.json"), doc("r").toJson());
    EXPECT_EQ(seen.all(),
              (std::vector<std::string>{
                  "spooled r",
                  fmt::format(R"(rejected r.json {} {{"error":"injected failure"}})", status),
                  "flushed 0 1"}));
    EXPECT_EQ(p->Flush(bg), std::make_pair(0, 0));  // rejected documents are never retried
    seen.events.clear();
    // Without this, a file left by the previous status could hide a round that quarantined
    // nothing.
    fs::remove_all(fs::path(outbox) / "rejected");
  }
}

TEST_F(PusherTest, FlushSkipsWhatIsNotAQueuedDocument) {
  auto p = pusher();
  fs::create_directories(fs::path(outbox) / "folder.json");
  // The ".json" ending is matched by case, so this file is passed over and not counted as failed.
  std::ofstream(fs::path(outbox) / "UPPER.JSON") << "{}";
  std::ofstream(fs::path(outbox) / "b.json.tmp") << "{\"half";
  std::vector<std::string> left = {"UPPER.JSON", "b.json.tmp"};
  int unreadable = 0;
#ifndef _WIN32
  fs::create_symlink(dir / "missing", fs::path(outbox) / "a.json");        // cannot be read
  ASSERT_EQ(::mkfifo((fs::path(outbox) / "pipe.json").c_str(), 0644), 0);  // would block a reader
  left = {"UPPER.JSON", "a.json", "b.json.tmp", "pipe.json"};
  // The dangling link and the pipe have queue names, so each counts as failed, yet they stay in
  // place and cause no "rejected" event.
  unreadable = 2;
#endif
  std::ofstream(fs::path(outbox) / "c.json") << doc("c").toJson();
  EXPECT_EQ(p->Flush(bg), std::make_pair(1, unreadable));
  EXPECT_EQ(seen.all(),
            (std::vector<std::string>{"pushed c", fmt::format("flushed 1 {}", unreadable)}));
  EXPECT_EQ(files(), left);
  EXPECT_EQ(server->service().matches(), std::vector<std::string>{doc("c").toJson()});
}

TEST_F(PusherTest, EmptyOrDisabledFlushCallsNoHook) {
  // The outbox folder has not been created by the test at this point, and that counts as an empty
  // queue.
  EXPECT_EQ(pusher()->Flush(bg), std::make_pair(0, 0));
  fs::create_directories(outbox);
  std::ofstream(fs::path(outbox) / "q.json") << "{}";
  Pusher off("", kToken, outbox, hooks());
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.Flush(bg), std::make_pair(0, 0));
  EXPECT_TRUE(seen.all().empty());
  EXPECT_EQ(files(), std::vector<std::string>{"q.json"});
}

TEST_F(PusherTest, SameReplayIDReplacesTheSpooledFile) {
  auto p = pusher();
  failNext(503, 2);
  auto second = doc("same");
  // The differing count makes the two texts differ, so the check below can tell which one was
  // kept.
  second.Stats.Eliminations = 9;
  ASSERT_TRUE(p->Send(bg, doc("same")));
  ASSERT_TRUE(p->Send(bg, second));
  EXPECT_EQ(files(), std::vector<std::string>{"same.json"});
  EXPECT_EQ(*core::readFile(outbox + "/same.json"), second.toJson());
}

TEST_F(PusherTest, DocumentRespooledDuringItsFlushIsKept) {
  auto p = pusher();
  failNext(503);
  ASSERT_TRUE(p->Send(bg, doc("same")));
  // The flush's post is held up for a while and then taken; a newer document of the same replay
  // fails its own post meanwhile and is spooled under the same name. The flush runs on another
  // Pusher of the same outbox (as one of an engine that is being replaced would).
  auto other = pusher();
  // This delay must be queued before the 503: the flush posts first and takes the delay, then the
  // newer document's post takes the 503.
  server->service().addFail(
      {.path = "/hook/", .delay = std::chrono::milliseconds(400), .times = 1});
  failNext(503);
  std::thread flush([&] { EXPECT_EQ(other->Flush(bg), std::make_pair(1, 0)); });
  core::http::Client probe;
  // Sending the newer document too early would let it take the delayed answer. The first post was
  // answered with 503, so it cannot end this wait.
  testsupport::waitUntil([&] {  // until the server has the flush's request
    core::http::Request r;
    r.url = server->baseUrl() + "/_dev/requests";
    auto resp = probe.send(bg, r);
    return resp && resp->body.find("\"status\":200") != std::string::npos;
  });
  auto newer = doc("same");
  newer.Stats.Eliminations = 11;
  ASSERT_TRUE(p->Send(bg, newer));
  // The flush decides about the file only after its post is answered, so the file is read after
  // the join.
  flush.join();
  auto left = core::readFile(outbox + "/same.json");
  ASSERT_TRUE(left) << "the newer document was removed with the one the server took";
  EXPECT_EQ(*left, newer.toJson());
}

TEST_F(PusherTest, UnwritableOutboxGivesTheCombinedError) {
  fs::create_directories(dir);
  // A plain file stands where the outbox's parent folder should be, so the outbox cannot be
  // created.
  std::ofstream(dir / "plainfile") << "x";
  Pusher p(server->baseUrl(), kToken, (dir / "plainfile" / "outbox").string(), hooks());
  failNext(503);
  auto st = p.Send(bg, doc("lost"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("push: 503 Service Unavailable: "));
  EXPECT_NE(st.error().text().find(" (and could not spool it: "), std::string::npos);
  Pusher none(server->baseUrl(), kToken, "", hooks());
  failNext(503);
  auto st2 = none.Send(bg, doc("lost"));
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().ends_with("(and could not spool it: no outbox configured)"));
  // The Spooled hook is not called when spooling itself failed; the returned error is the only
  // report.
  EXPECT_TRUE(seen.all().empty());
}

TEST_F(PusherTest, OverlappingFlushesPostEachFileOnce) {
  fs::create_directories(outbox);
  for (int i = 0; i < 12; ++i)
    std::ofstream(fs::path(outbox) / fmt::format("m{:02}.json", i))
        << doc(fmt::format("m{:02}", i)).toJson();
  // Slow answers widen the window in which the two flushes overlap.
  server->service().addFail({.path = "/hook/", .delay = std::chrono::milliseconds(15)});
  // The two pushers share nothing but the folder path, so the exclusion between flushes has to go
  // by folder and not by object.
  auto user = pusher();
  auto engine = pusher();
  std::pair<int, int> a, b;
  std::thread t1([&] { a = engine->Flush(bg); });
  std::thread t2([&] { b = user->Flush(bg); });
  t1.join();
  t2.join();
  // Either flush may come first, so only the sum is certain.
  EXPECT_EQ(a.first + b.first, 12);
  EXPECT_EQ(server->service().matches().size(), 12u);
  EXPECT_TRUE(files().empty());
}

TEST_F(PusherTest, TokenNeverReachesLogsHooksOrErrors) {
  testsupport::LogCapture logs;
  // A server that echoes the hook URL in its answers, then one that is gone.
  std::string echo = "no hook at /hook/" + kToken + "/fortnite/match";
  server->service().addFail({.path = "/hook/", .status = 503, .times = 1, .body = echo});
  // In order: a's Send takes the 503, b's Send the first 422, and the flush's post of a the second
  // 422. Its post of b then succeeds, hence (1, 1).
  server->service().addFail({.path = "/hook/", .status = 422, .times = 2, .body = echo});
  auto p = pusher();
  ASSERT_TRUE(p->Send(bg, doc("a")));
  ASSERT_TRUE(p->Send(bg, doc("b")));
  EXPECT_EQ(p->Flush(bg), std::make_pair(1, 1));  // a refused for good, b delivered
  failNext(503);
  ASSERT_TRUE(p->Send(bg, doc("c")));
  std::string base = server->baseUrl();
  server->stop();
  auto down = pusher(base);
  ASSERT_TRUE(down->Send(bg, doc("d")));
  // Both c, spooled after the 503, and d, spooled because the server is gone, are still queued.
  EXPECT_EQ(down->Flush(bg), std::make_pair(0, 2));
  auto texts = errors.all();
  for (const auto& e : seen.all()) texts.push_back(e);
  for (const auto& l : logs.lines()) texts.push_back(l);
  // Guards the search below against passing on an almost empty list. The hooks alone give twelve
  // texts: four errors and eight events.
  ASSERT_GE(texts.size(), 8u);
  for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  EXPECT_TRUE(logs.contains("match kept for retry"));
  EXPECT_TRUE(logs.contains("match rejected by the server"));
  EXPECT_TRUE(logs.contains("match still undelivered"));
  EXPECT_TRUE(logs.contains("/hook/***/fortnite/match"));
}

}  // namespace
}  // namespace tracker
