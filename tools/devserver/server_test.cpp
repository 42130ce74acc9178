/*
 * Tests the dev server over real HTTP on a loopback port. The fixture starts a server with one
 * known token before a test runs, and startWith replaces it where a test needs other options.
 * Tests send requests to the endpoints and read the results back, partly through the /_dev paths.
 * The server keeps state between calls, so the order of calls within a test matters: failure
 * counts run down, repeated lines become duplicates and a pairing moves from pending to approved.
 */
#include "devserver/server.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/json.h"
#include "devserver/service.h"

namespace {

namespace fs = std::filesystem;
using core::http::Request;

const std::string kToken(64, 'a');

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(devserver::Options o) {
    // The old server goes first, so it no longer uses the data folder when its successor loads
    // from it.
    server.reset();
    o.tokens.push_back(kToken);
    auto s = devserver::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }

  // A failed transfer is recorded as a test failure and yields a default Response, so a test that
  // expects a dropped connection has to use the client itself. With json false no Content-Type is
  // sent.
  core::http::Response call(const std::string& method, const std::string& path,
                            const std::string& body = "", bool json = true) {
    Request r;
    r.method = method;
    r.url = server->baseUrl() + path;
    r.body = body;
    r.timeout = std::chrono::seconds(10);
    if (json) r.headers.emplace_back("Content-Type", "application/json");
    auto resp = client.send(core::Context::background(), r);
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? *resp : core::http::Response{};
  }

  // The stream carries its own leading slash: hook("/speech") gives "/hook/", the token, then
  // "/speech".
  std::string hook(const std::string& stream) { return "/hook/" + kToken + stream; }

  core::http::Client client;
  std::unique_ptr<devserver::Server> server;
};

TEST_F(DevServer, MatchHookKeepsExactBytesAndChecksToken) {
  const std::string doc = R"({"version":1,"replay_id":"a b","placing":{"position":3}})";
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc).status, 200);
  EXPECT_EQ(call("POST", "/hook/" + std::string(64, 'b') + "/fortnite/match", doc).status, 401);
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc, false).status, 415);
  EXPECT_EQ(call("POST", hook("/fortnite/match"), "{nope").status, 400);
  // Four posts were made, but only the accepted one is listed, byte for byte; the 401, 415 and 400
  // answers left nothing behind.
  EXPECT_EQ(call("GET", "/_dev/matches").body, "[" + doc + "]");
}

TEST_F(DevServer, SpeechCountsStoredDuplicateAndDropped) {
  const std::string batch =
      R"({"session":"abcdef0123456789","utterances":[)"
      R"({"seq":1,"started_at":"2026-01-01T10:00:00Z","body":"one"},)"
      R"({"seq":2,"started_at":"2999-01-01T10:00:00Z","body":"from the future"}]})";
  auto first = core::parseJson(call("POST", hook("/speech"), batch).body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"stored":1,"duplicate":0,"dropped":1})");
  // The same batch again: seq 1 is now known and counts as duplicate, while seq 2, dated 2999, is
  // dropped a second time because a dropped line is not remembered as seen.
  auto again = core::parseJson(call("POST", hook("/speech"), batch).body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"stored":0,"duplicate":1,"dropped":1})");
}

TEST_F(DevServer, FailureRulesApplyForTheirCountThenStop) {
  // Two uses: the posts below get 503, 503 and then 200. The GET between them does not use one up.
  call("POST", "/_dev/fail", R"({"path":"/hook/","status":503,"times":2})");
  const std::string doc = R"({"replay_id":"x"})";
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc).status, 503);
  EXPECT_EQ(call("GET", "/_dev/matches").body, "[]");  // inspection is never affected
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc).status, 503);
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc).status, 200);

  // Without "times" the rule keeps its default of -1 and holds until the DELETE below.
  call("POST", "/_dev/fail", R"({"path":"/hook/","drop":true})");
  Request r;
  r.method = "POST";
  r.url = server->baseUrl() + hook("/fortnite/match");
  r.body = doc;
  EXPECT_FALSE(client.send(core::Context::background(), r));
  call("DELETE", "/_dev/fail");
  EXPECT_EQ(call("POST", hook("/fortnite/match"), doc).status, 200);
}

TEST_F(DevServer, PairingApprovalHandsOutAWorkingToken) {
  auto start = core::parseJson(call("POST", "/companion/pair").body);
  ASSERT_TRUE(start);
  std::string code = core::jsonText(*start, "code");
  std::string secret = core::jsonText(*start, "secret");
  std::string approve = core::jsonText(*start, "approve_url");
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(secret.ends_with("=="));
  EXPECT_EQ(approve, server->baseUrl() + "/companion/approve/" + code);

  // The secret ends in "==", so it is escaped before it goes into the query.
  std::string poll = "/companion/pair/" + code + "?secret=" + core::http::queryEscape(secret);
  EXPECT_EQ(core::jsonText(*core::parseJson(call("GET", poll).body), "status"), "pending");
  EXPECT_EQ(call("GET", "/companion/pair/" + code + "?secret=wrong").status, 403);

  auto page = call("GET", "/companion/approve/" + code, "", false);
  EXPECT_NE(page.body.find("value=\"approve\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"deny\""), std::string::npos);

  Request form;
  form.method = "POST";
  form.url = approve;
  // In a form body "+" stands for a space, so the channel comes back as "my channel".
  form.body = "decision=approve&channel=my+channel";
  form.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_TRUE(client.send(core::Context::background(), form));

  auto done = core::parseJson(call("GET", poll).body);
  ASSERT_TRUE(done);
  EXPECT_EQ(core::jsonText(*done, "status"), "approved");
  EXPECT_EQ(core::jsonText(*done, "channel"), "my channel");
  EXPECT_EQ(core::jsonText(*done, "server_url"), server->baseUrl());
  std::string token = core::jsonText(*done, "token");
  ASSERT_EQ(token.size(), 64u);
  // The token from the approval was not among the start options, so a 200 shows that pairing
  // registered it.
  EXPECT_EQ(call("POST", "/hook/" + token + "/fortnite/match", R"({"replay_id":"p"})").status, 200);
}

TEST_F(DevServer, DataFolderSurvivesARestart) {
  fs::path dir = fs::path(::testing::TempDir()) / "devserver-data";
  fs::remove_all(dir);
  devserver::Options o;
  o.dataDir = dir.string();
  // startWith takes its options by value, so o stays as it is and the second start gets the same
  // folder.
  startWith(o);
  call("POST", "/_dev/tokens", R"({"token":"later"})");
  call("POST", "/hook/later/fortnite/match", R"({"replay_id":"kept"})");
  startWith(o);
  EXPECT_EQ(call("GET", "/_dev/matches").body, R"([{"replay_id":"kept"}])");
  // The token "later" is in no options; after the restart it can only come from the data folder.
  EXPECT_EQ(call("POST", "/hook/later/fortnite/match", R"({"replay_id":"k2"})").status, 200);
  fs::remove_all(dir);
}

TEST_F(DevServer, PublishesManifestAndExtension) {
  // The server from SetUp has neither a manifest path nor an extension folder, so both addresses
  // answer 404.
  EXPECT_EQ(call("GET", "/companion/latest.json").status, 404);
  EXPECT_EQ(call("GET", "/ext/chrome.json").status, 404);
  fs::path dir = fs::path(::testing::TempDir()) / "devserver-pub";
  fs::remove_all(dir);
  fs::create_directories(dir / "ext" / "js");
  std::ofstream(dir / "ext" / "manifest.json") << R"({"version":"2.0.1"})";
  std::ofstream(dir / "latest.json") << R"({"version":"1.2.3"})";
  std::ofstream(dir / "app.bin", std::ios::binary) << "binary";
  devserver::Options o;
  o.manifestPath = (dir / "latest.json").string();
  o.extensionDir = (dir / "ext").string();
  startWith(o);
  EXPECT_EQ(call("GET", "/companion/latest.json").body, R"({"version":"1.2.3"})");
  // Files next to the manifest are served under /companion/ by name.
  EXPECT_EQ(call("GET", "/companion/app.bin").body, "binary");
  // %2F is an encoded slash, so the name decodes to "../secret".
  EXPECT_EQ(call("GET", "/companion/..%2Fsecret").status, 404);
  auto ext = core::parseJson(call("GET", "/ext/chrome.json").body);
  ASSERT_TRUE(ext);
  EXPECT_EQ(core::jsonText(*ext, "version"), "2.0.1");
  Request r;
  // The announced url is absolute, so it is used as it stands instead of going through call, which
  // would put the base URL in front.
  r.url = core::jsonText(*ext, "url");
  auto zip = client.send(core::Context::background(), r);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  // The signature of a zip's first local file header; an archive without entries would start
  // differently.
  EXPECT_TRUE(zip->body.starts_with("PK\x03\x04"));
  fs::remove_all(dir);
}

TEST(DevServerFlags, DelayAndLoopbackOnly) {
  EXPECT_EQ(devserver::parseDelay("250ms")->count(), 250);
  EXPECT_EQ(devserver::parseDelay("2s")->count(), 2000);
  EXPECT_FALSE(devserver::parseDelay("soon"));
  devserver::Options o;
  o.host = "8.8.8.8";
  // The address is not a loopback one, so start has to return an error instead of a server.
  EXPECT_FALSE(devserver::Server::start(o));
}

}  // namespace
