#include "scribe/delivery.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <memory>

#include <gtest/gtest.h>

#include "core/files.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "scribe/engine.h"
#include "support/child.h"
#include "support/scribe/recorder.h"
#include "support/tempdir.h"

namespace scribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSession = "abcdef0123456789";

// The utterances have consecutive Seq numbers and lie 1 ms apart. By default they start a minute
// ago, so even 450 of them stay behind the server's clock; a start an hour ahead makes the server
// drop them.
std::vector<Utterance> lines(int64_t firstSeq, int n, core::TimePoint at = core::kZeroTime) {
  if (core::isZero(at)) at = std::chrono::system_clock::now() - 1min;
  std::vector<Utterance> out;
  for (int i = 0; i < n; ++i)
    out.push_back({firstSeq + i, at + std::chrono::milliseconds(i), 800,
                   fmt::format("line {}", firstSeq + i), 0.9});
  return out;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own, so that two runs of the suite at once never share one.
    tmp = std::make_unique<testsupport::TempDir>("qorv-scribe-delivery");
    dir = tmp->path();
    outbox = (dir / "speech").string();
    devserver::Options o;
    o.tokens.push_back(kToken);
    auto s = devserver::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  void TearDown() override { tmp.reset(); }
  std::unique_ptr<testsupport::TempDir> tmp;

  std::shared_ptr<Engine> engine(std::string base = "", std::string out = "") {
    Options o;
    o.ServerURL = base.empty() ? server->baseUrl() + "/" : base;
    o.Token = kToken;
    o.Outbox = out.empty() ? outbox : out;
    o.Hooks = rec.hooks();
    o.PushEvery = 20ms;
    o.FlushEvery = 1h;
    return std::make_shared<Engine>(std::move(o));
  }
  void fail(devserver::FailRule r) { server->service().addFail(std::move(r)); }
  std::vector<std::string> files(const std::string& sub = "") {
    return testsupport::fileNames((fs::path(outbox) / sub).string());
  }
  // How often the server received each (session, seq), over every batch it was sent.
  std::map<std::pair<std::string, int64_t>, int> received() {
    std::map<std::pair<std::string, int64_t>, int> n;
    for (const auto& body : server->service().speechBatches()) {
      auto b = SpeechBatch::decode(body);
      EXPECT_TRUE(b) << body;
      if (!b) continue;
      for (const auto& u : b->Utterances) ++n[{b->Session, u.Seq}];
    }
    return n;
  }
  void writeFile(const std::string& name, const std::string& content) {
    fs::create_directories(outbox);
    std::ofstream(fs::path(outbox) / name) << content;
  }
  void age(const std::string& name, std::chrono::minutes by) {
    std::error_code ec;
    fs::last_write_time(fs::path(outbox) / name, fs::file_time_type::clock::now() - by, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  fs::path dir;
  std::string outbox;
  std::unique_ptr<devserver::Server> server;
  testsupport::ScribeRecorder rec;
  core::Context bg = core::Context::background();
};

// Twelve digits are a minimum width: 42 is padded, while a number of 15 digits is written whole.
TEST(SpoolName, SessionThenTwelveDigitSequence) {
  EXPECT_EQ(spoolName("abcdef0123456789", 42), "abcdef0123456789-000000000042.json");
  EXPECT_EQ(spoolName("abcdef0123456789", 123456789012345),
            "abcdef0123456789-123456789012345.json");
}

TEST_F(DeliveryTest, PushBatchOutcomes) {
  const std::string injected = R"({"error":"injected failure"})";
  struct Case {
    const char* name;
    std::optional<devserver::FailRule> rule;
    std::vector<Utterance> batch;
    std::vector<std::string> want;
    bool kept;
  } cases[] = {
      {"stored", std::nullopt, lines(1, 2), {"delivered 2 0 0"}, false},
      {"duplicates", std::nullopt, lines(1, 2), {"delivered 0 2 0"}, false},
      {"unavailable",
       devserver::FailRule{.path = "/hook/", .status = 503, .times = 1},
       lines(3, 1),
       {"spooled push: 503 Service Unavailable: " + injected},
       true},
      {"201 is no success",
       devserver::FailRule{.path = "/hook/", .status = 201, .times = 1},
       lines(4, 1),
       {"spooled push: 201 Created: " + injected},
       true},
      {"undecodable answer",
       devserver::FailRule{.path = "/hook/", .status = 200, .times = 1, .body = "<html>"},
       lines(5, 1),
       {},
       true},
      {"dropped by the server",
       std::nullopt,
       {lines(6, 1)[0], lines(7, 1, std::chrono::system_clock::now() + 1h)[0]},
       {"delivered 1 0 1",
        "spooled server dropped 1 of 2 lines (companion clock ahead of the server?)"},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outbox);
    auto e = engine();
    size_t before = rec.lines().size();
    if (c.rule) fail(*c.rule);
    e->pushBatch(bg, kSession, c.batch);
    auto got = rec.lines();
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(before));
    if (std::string(c.name) == "undecodable answer") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("spooled push: parse response: ")) << got[0];
    } else {
      EXPECT_EQ(got, c.want);
    }
    auto name = spoolName(kSession, c.batch.front().Seq);
    EXPECT_EQ(files(), c.kept ? std::vector<std::string>{name} : std::vector<std::string>{});
    if (c.kept) {
      auto b = SpeechBatch::decode(*core::readFile(outbox + "/" + name));
      ASSERT_TRUE(b);
      EXPECT_EQ(b->Utterances, c.batch);
    }
  }
  for (const auto& l : rec.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(DeliveryTest, WhenNothingCanTakeTheBatch) {
  // No server: kept for later.
  std::make_shared<Engine>(Options{.Token = kToken, .Outbox = outbox, .Hooks = rec.hooks()})
      ->pushBatch(bg, kSession, lines(1, 1));
  std::make_shared<Engine>(
      Options{.ServerURL = server->baseUrl(), .Outbox = outbox, .Hooks = rec.hooks()})
      ->pushBatch(bg, kSession, lines(2, 1));
  EXPECT_EQ(rec.starting("spooled"), (std::vector<std::string>{"spooled no server configured",
                                                               "spooled no server configured"}));
  EXPECT_EQ(files().size(), 2u);

  // The server is down and the outbox cannot be written: the loss is reported as an error.
  fs::create_directories(dir);
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  server->stop();
  auto e = engine("", (dir / "blocker" / "speech").string());
  e->pushBatch(bg, kSession, lines(3, 1));
  auto errs = rec.starting("error push: ");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find(" (and could not spool the batch: "), std::string::npos) << errs[0];
  EXPECT_EQ(errs[0].find(kToken), std::string::npos) << errs[0];
}

TEST_F(DeliveryTest, FlushRetriesInOrderAndStopsAtTheFirstFailure) {
  for (int64_t first : {201, 1, 101})
    writeFile(spoolName(kSession, first), SpeechBatch{kSession, lines(first, 2)}.encode());
  writeFile("0-malformed.json", "{\"utterances\": [");
  writeFile("00-empty.json", R"({"session":"x","utterances":[]})");
  writeFile("old.tmp", "{");
  writeFile("recent.tmp", "{");
  age("old.tmp", 11min);
  age("recent.tmp", 9min);
  fs::create_directories(fs::path(outbox) / "folder.json");
  auto e = engine();

  fail({.path = "/hook/", .status = 503, .times = 1});
  e->Pusher().flush(bg, rec.hooks().Delivered);
  EXPECT_TRUE(rec.starting("delivered").empty());
  EXPECT_EQ(files("rejected"), (std::vector<std::string>{"0-malformed.json", "00-empty.json"}));
  EXPECT_EQ(files(), (std::vector<std::string>{spoolName(kSession, 1), spoolName(kSession, 101),
                                               spoolName(kSession, 201), "recent.tmp"}));
  EXPECT_EQ(outbox::queued(outbox).size(), 3u);

  // A connection dropped without an answer (every time: the client may retry once itself).
  fail({.path = "/hook/", .drop = true});
  e->Pusher().flush(bg, rec.hooks().Delivered);
  EXPECT_EQ(files().size(), 4u);
  server->service().clearFail();

  e->Pusher().flush(bg, rec.hooks().Delivered);
  EXPECT_EQ(rec.starting("delivered"), (std::vector<std::string>(3, "delivered 2 0 0")));
  EXPECT_EQ(files(), std::vector<std::string>{"recent.tmp"});
  std::vector<int64_t> order;
  for (const auto& body : server->service().speechBatches())
    order.push_back(SpeechBatch::decode(body)->Utterances.front().Seq);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 101, 201}));

  // Without a server or token nothing is tried.
  writeFile(spoolName(kSession, 301), SpeechBatch{kSession, lines(301, 1)}.encode());
  FlushOutbox(bg, "", kToken, outbox);
  FlushOutbox(bg, server->baseUrl(), "", outbox);
  EXPECT_EQ(outbox::queued(outbox).size(), 1u);
  FlushOutbox(bg, server->baseUrl() + "///", kToken, outbox);
  EXPECT_TRUE(outbox::queued(outbox).empty());
}

TEST_F(DeliveryTest, FlushKeepsAFileTheServerDropsLinesOf) {
  writeFile(spoolName(kSession, 1),
            SpeechBatch{kSession, lines(1, 1, std::chrono::system_clock::now() + 1h)}.encode());
  writeFile(spoolName(kSession, 2), SpeechBatch{kSession, lines(2, 1)}.encode());
  engine()->Pusher().flush(bg, rec.hooks().Delivered);
  EXPECT_EQ(outbox::queued(outbox).size(), 2u);
  EXPECT_EQ(server->service().speechBatches().size(), 1u);
}

// The loop with a slow server: while one push hangs, overflow beyond 200 pending lines goes to
// the outbox in batches of 200; closing the queue delivers the rest; a retry then empties the
// outbox. Every line reaches the server exactly once.
TEST_F(DeliveryTest, BacklogWhileAPushIsInFlightLosesNothing) {
  auto e = engine();
  Queue<Utterance> q(kUtteranceQueueCap);
  core::Status result;
  std::thread loop([&] { result = e->deliver(bg, q); });

  fail({.path = "/hook/", .delay = 3s, .times = 1});
  ASSERT_TRUE(q.put(bg, std::move(lines(1, 1)[0])));
  for (auto& u : lines(2, 450)) ASSERT_TRUE(q.put(bg, std::move(u)));
  ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& ls) {
    return std::count(ls.begin(), ls.end(), "spooled delivery backlog while a push is in flight") >=
           1;
  }));
  q.close();
  loop.join();
  EXPECT_TRUE(result);

  for (const auto& name : outbox::queued(outbox)) {
    auto b = SpeechBatch::decode(*core::readFile(outbox + "/" + name));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Utterances.size(), kPushBatchMax) << name;
    EXPECT_EQ(name, spoolName(e->Session(), b->Utterances.front().Seq));
  }
  e->Pusher().flush(bg, rec.hooks().Delivered);
  EXPECT_TRUE(outbox::queued(outbox).empty());
  auto got = received();
  EXPECT_EQ(got.size(), 451u);
  for (const auto& [key, n] : got) EXPECT_EQ(n, 1) << key.second;
}

TEST_F(DeliveryTest, ClosingTheQueueDeliversWhatIsPendingInBatchesOf200) {
  Options o;
  o.ServerURL = server->baseUrl();
  o.Token = kToken;
  o.Outbox = outbox;
  o.Hooks = rec.hooks();
  o.PushEvery = 1h;
  auto e = std::make_shared<Engine>(o);
  Queue<Utterance> q(kUtteranceQueueCap);
  std::thread loop([&] { (void)e->deliver(bg, q); });
  for (auto& u : lines(1, 450)) ASSERT_TRUE(q.put(bg, std::move(u)));
  q.close();
  loop.join();
  std::vector<size_t> sizes;
  for (const auto& body : server->service().speechBatches())
    sizes.push_back(SpeechBatch::decode(body)->Utterances.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(
      rec.starting("delivered"),
      (std::vector<std::string>{"delivered 200 0 0", "delivered 200 0 0", "delivered 50 0 0"}));
}

}  // namespace
}  // namespace scribe
