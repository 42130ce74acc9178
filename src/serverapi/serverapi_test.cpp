/*
 * Checks the serverapi helpers in two ways: as plain functions on URL strings, and through an HTTP
 * client talking to a devserver that each fixture test starts for itself. Fixture tests build the
 * hook address from the server's base URL, send a request, then look at the reply or the error
 * text. Failures come from a status or delay injected into the server's service, or from stopping
 * the server before the request. Error texts are searched for the token or pairing secret, which
 * must not appear there.
 */
#include "serverapi/serverapi.h"

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "devserver/service.h"

namespace {

// SetUp registers this value with the server and hook() puts it in the path, so requests are
// accepted and a leak shows up as a plain substring.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ServerAPI, URLs) {
  // All trailing slashes go, not just one, while a path such as /x stays.
  EXPECT_EQ(serverapi::BaseURL("http://h:1///"), "http://h:1");
  EXPECT_EQ(serverapi::BaseURL("http://h:1/x"), "http://h:1/x");
  EXPECT_EQ(serverapi::BaseURL(""), "");
  EXPECT_EQ(serverapi::HookURL("http://h", "tok", "/fortnite/match"),
            "http://h/hook/tok/fortnite/match");
}

TEST(ServerAPI, URLSecretsAreTheTokenSegmentAndThePairingSecret) {
  using V = std::vector<std::string>;
  // Empty values yield no secret, and a parameter must be named exactly "secret", so mysecret is
  // ignored. Values stay escaped as in the URL (s3%2Bt), because Mask has to find them in that
  // form. A fragment ends the value: s3#frag gives s3.
  struct Case {
    const char* url;
    V want;
  } cases[] = {
      {"https://x/hook/abc/speech?secret=1&b=2", V{"abc", "1"}},
      {"https://x/hook/abc", V{"abc"}},
      {"https://x/hook//speech?secret=&b=2", V{}},
      {"https://x/companion/pair/AB12?b=1&secret=s3%2Bt", V{"s3%2Bt"}},
      {"https://x/companion/latest.json?mysecret=1", V{}},
      {"https://x/companion/pair/AB12?secret=s3#frag", V{"s3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(serverapi::URLSecrets(c.url), c.want) << c.url;
  std::string url = "https://x/hook/abc/speech?secret=1&b=2";
  EXPECT_EQ(serverapi::Mask(url, serverapi::URLSecrets(url)),
            "https://x/hook/***/speech?secret=***&b=2");
}

class ServerAPIFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.tokens.push_back(kToken);
    auto s = devserver::Server::start(o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null server.
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  std::string hook() {
    // The extra slash must be stripped by BaseURL, or the path would begin with //hook.
    return serverapi::HookURL(serverapi::BaseURL(server->baseUrl() + "/"), kToken,
                              "/fortnite/match");
  }
  core::http::Client client;
  std::unique_ptr<devserver::Server> server;
};

TEST_F(ServerAPIFrame, PostsJSONAndCountsOnly200AsSuccess) {
  auto ok = serverapi::PostJSON(client, core::Context::background(), hook(), R"({"replay_id":"a"})",
                                serverapi::kMatchTimeout, serverapi::kFailedBodyMax, {kToken});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(serverapi::OK(*ok));  // the stand-in refuses bodies without the JSON content type

  // One injected reply: 201 is a 2xx status, yet OK must not accept it.
  server->service().addFail({.path = "/hook/", .status = 201, .times = 1});
  auto created = serverapi::PostJSON(client, core::Context::background(), hook(), "{}",
                                     serverapi::kMatchTimeout, serverapi::kFailedBodyMax, {kToken});
  // A reply with an unwanted status is still a response, not an error; the caller judges it with
  // OK and StatusError.
  ASSERT_TRUE(created);
  EXPECT_FALSE(serverapi::OK(*created));
  EXPECT_EQ(serverapi::StatusError("push", *created, {kToken}).text(),
            R"(push: 201 Created: {"error":"injected failure"})");
}

TEST_F(ServerAPIFrame, ErrorTextsNeverShowTheToken) {
  core::http::Response echoed;
  echoed.statusLine = "400 Bad Request";
  // The padding and newline check that the body is trimmed before it joins the message.
  echoed.body = "  no such hook /hook/" + kToken + "/x \n";
  EXPECT_EQ(serverapi::StatusError("push", echoed, {kToken}).text(),
            "push: 400 Bad Request: no such hook /hook/***/x");

  std::string url = hook();
  // With the server stopped the post gets no response at all, so the transport error is tested
  // here instead of StatusError.
  server->stop();
  auto down = serverapi::PostJSON(client, core::Context::background(), url, "{}",
                                  serverapi::kMatchTimeout, 0, {kToken});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().find(kToken), std::string::npos) << down.error().text();
  // The masked path must remain, so that the message still tells which endpoint failed.
  EXPECT_NE(down.error().text().find("/hook/***/fortnite/match"), std::string::npos);
}

TEST_F(ServerAPIFrame, TransportErrorsMaskTheCredentialsTheURLCarries) {
  // No secrets named by the caller: the URL's shapes alone tell which parts to mask.
  const std::string base = server->baseUrl(), url = hook();
  server->stop();
  auto hookDown = serverapi::Send(client, core::Context::background(),
                                  {.method = "POST", .url = url, .json = true});
  ASSERT_FALSE(hookDown);
  EXPECT_EQ(hookDown.error().text().find(kToken), std::string::npos) << hookDown.error().text();
  EXPECT_NE(hookDown.error().text().find("Post \"" + base + "/hook/***/fortnite/match\": "),
            std::string::npos)
      << hookDown.error().text();

  // Escaping changes +, / and =, so the search below uses the escaped form. Looking for the raw
  // secret would pass even if the URL leaked.
  const std::string secret = "s3cr+t/=";
  auto pairDown =
      serverapi::Get(client, core::Context::background(),
                     base + "/companion/pair/AB12?secret=" + core::http::queryEscape(secret),
                     serverapi::kPairTimeout, 0);
  ASSERT_FALSE(pairDown);
  EXPECT_EQ(pairDown.error().text().find(core::http::queryEscape(secret)), std::string::npos);
  EXPECT_NE(pairDown.error().text().find("secret=***"), std::string::npos)
      << pairDown.error().text();
}

TEST_F(ServerAPIFrame, TimeLimitEndsTheExchange) {
  // The reply is held for 5 s against a limit of 200 ms, so the deadline decides the outcome with
  // a wide margin.
  server->service().addFail({.path = "/hook/", .delay = std::chrono::seconds(5), .times = 1});
  auto slow = serverapi::PostJSON(client, core::Context::background(), hook(), "{}",
                                  std::chrono::milliseconds(200), 0, {kToken});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(core::ErrDeadlineExceeded())) << slow.error().text();
  EXPECT_EQ(slow.error().text().find(kToken), std::string::npos);
}

}  // namespace
