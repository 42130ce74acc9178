/*
 * Drives companion::Pairing from start to poll over real loopback HTTP and checks what ends up in
 * the configuration, on disk and in the error texts. The fixture wires a Companion, a recording
 * app that notes opened addresses, and a restart callback that counts its runs. The approval and
 * denial flows run against DevServer; answers that a test must choose itself come from
 * ScriptedServer. A test calls make() with the server's URL before it touches the pairing, since
 * the fixture starts without one.
 */
#include "companion/pairing.h"

#include <atomic>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "companion/services_register.h"
#include "config/config.h"
#include "core/files.h"
#include "core/url.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/httpserver.h"
#include "support/tempdir.h"

namespace {

using testsupport::DevServer;
using testsupport::TempHome;

// 64 characters long because a shorter credential is refused when the configuration is stored, as
// the "ABC123" case further down shows.
const std::string kToken(64, 'a');

// A loopback server with scripted answers, for answers the stand-in service never gives
// (incomplete, malformed, odd approval addresses, secrets chosen by the test). The handler gets
// the request line's target and returns the whole HTTP answer, or "" to drop the connection.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::string& method, const std::string& target)>;
  // The handler is moved into the server's callback and lives as long as the server. Tests pass
  // lambdas that capture locals by reference, so those locals must be declared before the server
  // to outlive it.
  explicit ScriptedServer(Handler h)
      : http_([h = std::move(h)](const testsupport::HttpRequest& r) {
          std::string answer = h(r.method, r.target);
          // An empty string cannot be a valid HTTP answer, so it is free to mean a dropped
          // connection, which the client sees as a transport error rather than a status.
          if (answer.empty()) return testsupport::HttpAnswer{.drop = true};
          return testsupport::HttpAnswer{.raw = std::move(answer)};
        }) {}
  std::string url() const { return http_.url(); }
  // Targets in the order the requests were recorded, with path and query still escaped, so a test
  // can check exactly what was put on the wire.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.target);
    return out;
  }

  // Builds a whole answer by hand. Content-Length is taken from the body in bytes, so a malformed
  // body still arrives complete and fails in the parser, not in the transport. Statuses other than
  // 200 get the reason "Oops", which shows up in error texts that quote the status line.
  static std::string json(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Oops") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  testsupport::HttpServer http_;
};

// The members are declared in order of dependence: the pairing holds a reference to the companion,
// so it comes after it and is destroyed first, and the temporary home outlives both.
class PairingTest : public ::testing::Test {
 protected:
  // A coordinator pointed at `server`, with the restarts counted.
  void make(const std::string& server) {
    // The old pairing refers to the old companion, which is replaced below, so it has to go first
    // when a test calls make() more than once.
    pairing_.reset();
    config::Config cfg;
    cfg.ServerURL = server + "/";  // a trailing slash is dropped for the pairing's server
    cfg.DemosDir = home_.home();
    comp_ = std::make_unique<companion::Companion>(cfg);
    // Without an app start() would store the pairing but return an error, as it has no browser to
    // open.
    comp_->setApp(&app_);
    // The callback runs inside poll(), after the approval was stored, so a test can read the count
    // as soon as poll() returns.
    pairing_ = std::make_unique<companion::Pairing>(*comp_, [this] {
      ++restarts_;
      comp_->restartWorkers();
    });
  }
  // Returns the first recorded address, or an empty string when none was opened; 8 is the length
  // of "openURL ". A test that opens several addresses on one fixture has to clear the app's calls
  // in between, or it would read the oldest.
  std::string openedURL() {
    for (const auto& c : app_.calls())
      if (c.starts_with("openURL ")) return c.substr(8);
    return {};
  }

  TempHome home_;
  testsupport::RecordingApp app_;
  std::unique_ptr<companion::Companion> comp_;
  std::unique_ptr<companion::Pairing> pairing_;
  std::atomic<int> restarts_{0};
};

// Walks the whole flow: poll before any start, start, poll while open, approval on the page, poll
// that stores the result, and a poll afterwards that finds nothing in progress.
TEST_F(PairingTest, ApprovalThroughTheApprovePageStoresServerAndToken) {
  DevServer dev({"--token", kToken});
  ASSERT_TRUE(dev.ok());
  make(dev.url());

  auto poll0 = pairing_->poll();
  ASSERT_FALSE(poll0);
  EXPECT_EQ(poll0.error().text(), "no pairing in progress");

  auto code = pairing_->start();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_FALSE(code->empty());
  std::string page = openedURL();
  // Equality also proves that the trailing slash make() adds is dropped before paths are appended;
  // otherwise the request would have gone to a double slash.
  EXPECT_EQ(page, dev.url() + "/companion/approve/" + *code);
  // The same address for the page to offer as a link, and no channel yet.
  EXPECT_EQ(pairing_->approveURL(), page);
  EXPECT_EQ(pairing_->pairedChannel(), "");
  std::string secret;
  {
    auto pending = pairing_->current();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Server, dev.url());
    // Kept aside because the approval clears the pairing, after which the secret can no longer be
    // read from it.
    secret = pending->Secret;
  }

  auto pending = pairing_->poll();
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->status, "pending");
  // An open status neither stores anything nor restarts the workers.
  EXPECT_EQ(restarts_, 0);

  // What the user's browser does when Approve is clicked on the page that was opened.
  auto approved =
      dev.request("POST", "/companion/approve/" + *code, "decision=approve&channel=night+owls",
                  "application/x-www-form-urlencoded");
  ASSERT_EQ(approved.status, 200) << approved.body;

  auto done = pairing_->poll();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "approved");
  EXPECT_EQ(done->channel, "night owls");
  EXPECT_EQ(pairing_->pairedChannel(), "night owls");
  EXPECT_EQ(pairing_->approveURL(), "");  // nothing to approve any more
  EXPECT_EQ(restarts_, 1);
  auto status = comp_->tracker().status();
  EXPECT_TRUE(status.Running);
  EXPECT_TRUE(status.PushEnabled);

  auto live = comp_->configCopy();
  EXPECT_EQ(live.ServerURL, dev.url());
  EXPECT_EQ(live.HookToken.size(), 64u);
  // The token stored is the one handed over in the answer, which differs from the one the server
  // was started with.
  EXPECT_NE(live.HookToken, kToken);
  EXPECT_EQ(live.DemosDir, home_.home());  // the rest of the configuration is kept
  // Reads the file back, so the approval is shown to have reached the disk and not just the live
  // configuration.
  auto loaded = config::loadConfig();
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg, live);
  // The secret was only ever in the poll: the stored file does not hold it.
  EXPECT_EQ(core::readFile(home_.xdg() + "/qorv-companion/config.json")->find(secret),
            std::string::npos);

  auto after = pairing_->poll();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "no pairing in progress");

  // The handed-over token works on the service's hooks.
  auto hook =
      dev.request("POST", "/hook/" + live.HookToken + "/fortnite/match", R"({"replay_id":"r1"})");
  EXPECT_EQ(hook.status, 200) << hook.body;
}

// A denial is a successful poll with the status "denied", not an error. It clears the pairing, so
// the next poll fails, and it leaves the configuration and the workers alone.
TEST_F(PairingTest, DenialEndsThePairingAndStoresNothing) {
  DevServer dev;
  ASSERT_TRUE(dev.ok());
  make(dev.url());
  auto code = pairing_->start();
  ASSERT_TRUE(code) << code.error().text();
  auto before = comp_->configCopy();
  dev.request("POST", "/companion/approve/" + *code, "decision=deny",
              "application/x-www-form-urlencoded");
  auto denied = pairing_->poll();
  ASSERT_TRUE(denied) << denied.error().text();
  EXPECT_EQ(denied->status, "denied");
  EXPECT_EQ(comp_->configCopy(), before);
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(pairing_->poll());
}

// start() stores the pairing only after the status, the JSON and all three fields have passed, so
// each of these answers must leave no pairing and open no page.
TEST_F(PairingTest, StartAnswersThatCannotBeUsed) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // error text; {server} stands for the server's URL
  };
  // The refused case carries a complete body, which shows that the status is checked before the
  // body is read. An empty want checks only the "pairing: " prefix, as the rest is the parser's
  // own wording.
  std::vector<Case> cases = {
      {"no approve_url", 200, R"({"code":"ABC","secret":"pairing-secret-1"})",
       "pairing: {server} sent an incomplete answer"},
      {"no code", 200, R"({"secret":"pairing-secret-1","approve_url":"http://x/"})",
       "pairing: {server} sent an incomplete answer"},
      {"not json", 200, "<html>", ""},
      {"refused", 503, R"({"code":"ABC","secret":"pairing-secret-1","approve_url":"http://x/"})",
       "pairing: {server} answered 503 Service Unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv([&](const std::string&, const std::string&) {
      std::string a = ScriptedServer::json(tc.status, tc.body);
      // The error quotes the status line, so the reason has to read as expected; both the status
      // and the reason appear in the wanted text.
      if (tc.status == 503) a.replace(a.find("Oops"), 4, "Service Unavailable");
      return a;
    });
    make(srv.url());
    auto code = pairing_->start();
    ASSERT_FALSE(code);
    if (tc.want.empty()) {
      EXPECT_TRUE(code.error().text().starts_with("pairing: ")) << code.error().text();
    } else {
      std::string want = tc.want;
      want.replace(want.find("{server}"), 8, srv.url());
      EXPECT_EQ(code.error().text(), want);
    }
    EXPECT_FALSE(pairing_->current());
    EXPECT_TRUE(app_.calls().empty());
  }
}

TEST_F(PairingTest, OnlyWebApprovalAddressesAreOpened) {
  for (std::string addr : {"file:///etc/passwd", "javascript:alert(1)", "/companion/approve/X",
                           "ftp://example.test/x", "HTTPS://example.test/ok"}) {
    SCOPED_TRACE(addr);
    // openedURL() returns the first recorded call, so the calls of the previous address must not
    // linger.
    app_.clear();
    ScriptedServer srv([&](const std::string&, const std::string&) {
      return ScriptedServer::json(
          200, R"({"code":"ABC","secret":"s3cr3t","approve_url":")" + addr + R"("})");
    });
    make(srv.url());
    auto code = pairing_->start();
    if (addr.starts_with("HTTPS://")) {
      ASSERT_TRUE(code) << code.error().text();
      // The address is opened exactly as the server wrote it; lowering the scheme is for the
      // comparison alone.
      EXPECT_EQ(openedURL(), addr);
      continue;
    }
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "pairing: refusing to open the approval address " +
                                       core::quote(addr) + ": not an http(s) address");
    EXPECT_EQ(openedURL(), "");
    // The pairing stays: the user may still approve it by other means.
    EXPECT_TRUE(pairing_->current());
  }
}

TEST_F(PairingTest, SecretTravelsEscapedOnlyInThePollAndNeverInErrors) {
  // Holds characters that would change the meaning of a URL if sent raw: "&" and "=" split a
  // query, "+" can be read as a space, and "/" looks like a path separator. It has no quote or
  // backslash, so it can be spliced into the JSON below as it is.
  const std::string secret = "a+b/c d=&e==";
  // Read by the handler at each poll, so assigning it scripts the next answer. poll() waits for
  // its answer, so no request is under way when it changes.
  std::string pollAnswer;
  ScriptedServer srv([&](const std::string& method, const std::string&) {
    if (method == "POST")
      return ScriptedServer::json(
          200, R"({"code":"K7","secret":")" + secret + R"(","approve_url":"http://127.0.0.1/a"})");
    return pollAnswer;
  });
  make(srv.url());
  ASSERT_TRUE(pairing_->start());

  pollAnswer = ScriptedServer::json(200, R"({"status":"waiting","channel":"c"})");
  auto open = pairing_->poll();
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->status, "waiting");  // an unlisted status keeps the pairing
  EXPECT_EQ(open->channel, "c");

  auto targets = srv.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/companion/pair");  // the start carries no secret
  ASSERT_TRUE(targets[1].starts_with("/companion/pair/K7?secret=")) << targets[1];
  std::string sent = targets[1].substr(std::string("/companion/pair/K7?secret=").size());
  // A plus sign is not looked for, because query escaping may write a space as one; the round trip
  // on the next line covers that character.
  EXPECT_EQ(sent.find_first_of("/=& "), std::string::npos) << sent;
  EXPECT_EQ(core::queryUnescape(sent), secret);

  // Failures of the poll: dropped connection, refusal with the secret echoed, a malformed
  // answer that echoes it. None shows the secret, raw or escaped.
  struct Case {
    std::string answer;
    std::string wantPrefix;
  };
  // The 403 error names only the status line, so the echoed body does not reach it. The last
  // answer is cut-off JSON whose parser message may quote the input, which poll() masks.
  for (const Case& tc : std::vector<Case>{
           {"", "Get \""},
           {ScriptedServer::json(403, secret), "pairing: server answered 403 Oops"},
           {ScriptedServer::json(200, "{\"status\": " + secret), "pairing: "},
       }) {
    pollAnswer = tc.answer;
    auto r = pairing_->poll();
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    EXPECT_TRUE(text.starts_with(tc.wantPrefix)) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(sent), std::string::npos) << text;
    // Looks for a piece of the secret as well: masking replaces the whole text, so a message
    // quoting just a part of it would pass the two checks above.
    EXPECT_EQ(text.find("b/c"), std::string::npos) << text;
  }
  EXPECT_TRUE(pairing_->current());  // failures keep the pairing for the next poll
}

// The short token and the bad URL are turned down when the configuration is updated, the missing
// token already in poll(). In each case the pairing is kept, since it is cleared only after a
// successful save.
TEST_F(PairingTest, ApprovalsThatCannotBeStoredChangeNothing) {
  struct Case {
    std::string answer;
    std::string want;  // {server} stands for the server's URL
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"status":"approved","server_url":"http://127.0.0.1:1","token":"ABC123"})",
            "tracker credential must be the 64-character code from the dashboard's Fortnite "
            "settings"},
           {R"({"status":"approved","server_url":"not a url","token":")" + kToken + R"("})",
            R"(server URL "not a url" is not a full URL (https://…))"},
           // Storing an empty token would silently switch delivery off.
           {R"({"status":"approved","server_url":"http://127.0.0.1:1"})",
            "pairing: {server} sent an incomplete answer"},
       }) {
    SCOPED_TRACE(tc.answer);
    ScriptedServer srv([&](const std::string& method, const std::string&) {
      if (method == "POST")
        return ScriptedServer::json(
            200, R"({"code":"K7","secret":"pairing-secret-1","approve_url":"http://127.0.0.1/"})");
      return ScriptedServer::json(200, tc.answer);
    });
    make(srv.url());
    auto before = comp_->configCopy();
    ASSERT_TRUE(pairing_->start());
    auto r = pairing_->poll();
    ASSERT_FALSE(r);
    std::string want = tc.want;
    if (auto at = want.find("{server}"); at != std::string::npos) want.replace(at, 8, srv.url());
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(comp_->configCopy(), before);
    EXPECT_EQ(restarts_, 0);
    // make() builds the configuration in memory, so a file here could only come from storing the
    // approval.
    EXPECT_FALSE(std::filesystem::exists(home_.xdg() + "/qorv-companion/config.json"));
    EXPECT_TRUE(pairing_->current());  // still in progress
  }
}

// With no server_url in the answer, the pairing's own server is stored. That is the address
// without the trailing slash that make() configured.
TEST_F(PairingTest, ApprovalWithoutServerURLKeepsThePairingServer) {
  ScriptedServer srv([&](const std::string& method, const std::string&) {
    if (method == "POST")
      return ScriptedServer::json(
          200, R"({"code":"K7","secret":"pairing-secret-1","approve_url":"http://127.0.0.1/"})");
    return ScriptedServer::json(200, R"({"status":"approved","token":")" + kToken + R"("})");
  });
  make(srv.url());
  ASSERT_TRUE(pairing_->start());
  auto r = pairing_->poll();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(comp_->configCopy().ServerURL, srv.url());
  EXPECT_EQ(comp_->configCopy().HookToken, kToken);
}

// The change lands after poll() has sent its request and before it stores the approval. It would
// be lost if poll() wrote back a configuration copied before the request; instead just the server
// URL and token are set on the live one.
TEST_F(PairingTest, ApprovalKeepsASettingsChangeMadeDuringThePoll) {
  std::function<void()> duringPoll;
  ScriptedServer srv([&](const std::string& method, const std::string&) {
    if (method == "POST")
      return ScriptedServer::json(
          200, R"({"code":"K7","secret":"pairing-secret-1","approve_url":"http://127.0.0.1/"})");
    // Still empty during start(), and the POST returns above anyway, so the change is made only
    // while the poll waits for this answer.
    if (duringPoll) duringPoll();
    return ScriptedServer::json(200, R"({"status":"approved","server_url":"http://127.0.0.1:9",)"
                                     R"("token":")" +
                                         kToken + R"(","channel":"c"})");
  });
  make(srv.url());
  ASSERT_TRUE(pairing_->start());
  duringPoll = [&] {
    ASSERT_TRUE(comp_->updateConfig([](config::Config& c) {
      c.AccountID = "acct-1";
      return core::Status{};
    }));
  };
  auto r = pairing_->poll();
  ASSERT_TRUE(r) << r.error().text();
  auto live = comp_->configCopy();
  EXPECT_EQ(live.HookToken, kToken);
  EXPECT_EQ(live.ServerURL, "http://127.0.0.1:9");
  EXPECT_EQ(live.AccountID, "acct-1");
}

}  // namespace
