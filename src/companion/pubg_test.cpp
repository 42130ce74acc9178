/*
 * Runs fetchPubgOverview against a DevServer over loopback HTTP and checks both the decoded
 * overview and the error texts. The server is steered through its own /_dev/ addresses: one sets
 * the overview it serves, one makes requests fail or wait, one lists the requests it saw and one
 * resets it. The failure tests also check that the token does not show up in the error text.
 */
#include "companion/pubg.h"

#include <gtest/gtest.h>

#include "support/devserver.h"
#include "support/tempdir.h"

namespace companion {
namespace {

using testsupport::DevServer;

// Four runs of the 16 hex digits make the 64 characters that a well-formed token needs; the server
// is started with the same one.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PubgFetchTest : public ::testing::Test {
 protected:
  // Stops a test before its body when the server did not come up, so it does not fail later with
  // misleading connection errors.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  config::Config paired() { return at(server_.url()); }
  // The URL is stored as given, without normalising, so tests can pass an empty one or one with a
  // trailing slash.
  config::Config at(std::string url) {
    config::Config c;
    c.ServerURL = std::move(url);
    c.HookToken = kToken;
    return c;
  }
  core::Result<PubgOverview> fetch(const config::Config& c) {
    core::http::Client client;
    return fetchPubgOverview(core::Context::background(), c, client);
  }
  // Paths of the requests the server has logged. Fetches that are refused locally are expected to
  // leave this empty, so the list does not count the test's own control requests. An answer that
  // cannot be parsed also gives an empty list.
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    auto j = core::parseJson(server_.request("GET", "/_dev/requests").body);
    if (j && j->is_array())
      for (const auto& r : *j) out.push_back(core::jsonText(r, "path"));
    return out;
  }
  void reset() { ASSERT_EQ(server_.request("POST", "/_dev/reset").status, 200); }
  void answer(const core::Json& j) {
    ASSERT_EQ(server_.request("PUT", "/_dev/pubg", j.dump()).status, 200);
  }
  void rule(const core::Json& j) {
    ASSERT_EQ(server_.request("POST", "/_dev/fail", j.dump()).status, 200);
  }

  DevServer server_{{"--token", kToken}};
};

TEST_F(PubgFetchTest, OverviewsAsTheServerPublishesThem) {
  // The stand-in's own sample: plug-in on, player resolved, two matches.
  auto o = fetch(paired());
  ASSERT_TRUE(o) << o.error().text();
  // The same overview read directly, as the reference, so the test does not have to repeat the
  // server's sample values.
  auto served = core::parseJson(server_.request("GET", "/hook/" + kToken + "/pubg/recent").body);
  ASSERT_TRUE(served);
  EXPECT_TRUE(o->PluginEnabled);
  EXPECT_EQ(o->PlayerName, (*served)["player_name"]);
  EXPECT_EQ(o->AccountID, (*served)["account_id"]);
  EXPECT_EQ(o->Channel, (*served)["channel"]);
  ASSERT_TRUE(o->Matches.is_array());
  EXPECT_EQ(o->Matches.size(), 2u);
  EXPECT_EQ(o->Problem, "");

  // Mixes markup, an exponent, a nested null and an unfamiliar key, to show that a match object is
  // neither escaped nor filtered.
  const core::Json odd = core::Json::parse(
      R"({"started_at":"2024-05-01T10:00:00Z","map":"<b>Sanhok</b>","place":1,"total":64,)"
      R"("damage":1e3,"nested":{"x":[1,2.5,null]},"extra":true})");
  struct Case {
    const char* what;
    core::Json served;
    core::Json want;  // what the UI gets
  };
  // The first case has no matches key, so null is expected; the second has an empty array, which
  // must stay an array. A missing channel comes out as an empty string, while a missing checked_at
  // is left out.
  const Case cases[] = {
      {"plug-in off",
       {{"channel", "c"}, {"plugin_enabled", false}, {"player_name", ""}, {"account_id", ""}},
       {{"channel", "c"},
        {"plugin_enabled", false},
        {"player_name", ""},
        {"account_id", ""},
        {"matches", nullptr}}},
      {"unresolved player with the server's own error, unknown keys ignored",
       {{"plugin_enabled", true},
        {"player_name", "Shroudy"},
        {"checked_at", "2024-05-01T12:30:00+02:00"},
        {"last_error", "pubg api: 429"},
        {"matches", core::Json::array()},
        {"something_new", {1, 2}}},
       {{"channel", ""},
        {"plugin_enabled", true},
        {"player_name", "Shroudy"},
        {"account_id", ""},
        {"checked_at", "2024-05-01T12:30:00+02:00"},
        {"last_error", "pubg api: 429"},
        {"matches", core::Json::array()}}},
      {"match objects pass through untouched, a problem sent by the server stays",
       {{"plugin_enabled", true},
        {"player_name", "p"},
        {"account_id", "account.1"},
        {"matches", {odd, odd}},
        {"problem", "server side"}},
       {{"channel", ""},
        {"plugin_enabled", true},
        {"player_name", "p"},
        {"account_id", "account.1"},
        {"matches", {odd, odd}},
        {"problem", "server side"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.served);
    auto got = fetch(paired());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(core::marshalJson(got->toJson()), core::marshalJson(c.want));
  }
}

TEST_F(PubgFetchTest, FailuresAreTextsWithoutTheToken) {
  // The map name alone is 1 << 20 = 1048576 characters, the whole 1 MiB limit, so the JSON around
  // it pushes the body over and the cut text cannot be parsed.
  core::Json huge = {{"plugin_enabled", true},
                     {"player_name", "p"},
                     {"matches", {{{"map", std::string(size_t{1} << 20, 'x')}}}}};
  struct Case {
    const char* what;
    config::Config cfg;
    std::function<void()> arrange;
    std::string err;  // the text, or its start when it ends in '*'
    bool sent;        // a request reached the server
  };
  auto withToken = [&](std::string token) {
    config::Config c = paired();
    c.HookToken = std::move(token);
    return c;
  };
  std::string upper = kToken;
  // One upper-case character is enough: the length is still 64 and A is a hex digit, yet the check
  // takes lower case only.
  upper[3] = 'A';
  const std::vector<Case> cases = {
      {"no server", at(""), [] {}, "not paired with a server yet", false},
      {"no token", withToken(""), [] {}, "not paired with a server yet", false},
      {"63 characters", withToken(kToken.substr(1)), [] {}, "not paired with a server yet", false},
      {"an upper-case digit", withToken(upper), [] {}, "not paired with a server yet", false},
      {"not found", paired(),
       [&] {
         rule({{"path", "/hook/"}, {"status", 404}, {"times", 1}});
       },
       "server answered 404", true},
      {"busy", paired(),
       [&] {
         rule({{"path", "/hook/"}, {"status", 503}, {"times", 1}});
       },
       "server answered 503", true},
      {"a token the server does not know", withToken(std::string(64, 'e')), [] {},
       "server answered 401", true},
      {"a 2xx other than 200", paired(),
       [&] {
         // 204 is a success status, but it has no overview to decode, and the fetch accepts 200
         // alone.
         rule({{"path", "/hook/"}, {"status", 204}, {"times", 1}});
       },
       "server answered 204", true},
      {"not JSON", paired(),
       [&] {
         rule({{"path", "/hook/"}, {"status", 200}, {"times", 1}, {"body", "<html>"}});
       },
       "*", true},
      {"a body over 1 MiB is cut and fails to decode", paired(), [&] { answer(huge); }, "*", true},
      {"matches nested 100000 levels deep", paired(),
       [&] {
         // 100000 opening and closing brackets are valid JSON, so it is the depth limit that must
         // refuse them, with an error rather than an exhausted stack.
         rule({{"path", "/hook/"},
               {"status", 200},
               {"times", 1},
               {"body",
                R"({"matches":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"}});
       },
       "pubg overview: nested deeper than 256 levels", true},
      {"a trailing slash is kept: the server sees //hook", at(server_.url() + "/"), [] {},
       "server answered 404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the request log, so the sent check below counts this case alone. It has to come
    // before arrange(), which sets up the answer for the coming fetch.
    reset();
    c.arrange();
    auto got = fetch(c.cfg);
    ASSERT_FALSE(got);
    std::string text = got.error().text();
    // A lone "*" leaves an empty prefix that any text matches; such cases check just that the
    // fetch fails and keeps the token out, not the parser's wording.
    if (c.err.ends_with('*'))
      EXPECT_TRUE(text.starts_with(c.err.substr(0, c.err.size() - 1))) << text;
    else
      EXPECT_EQ(text, c.err);
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(!requested().empty(), c.sent);
  }
  reset();
  (void)fetch(at(server_.url() + "/"));
  // The base URL's slash and the one before hook both arrive, so the path starts with two.
  EXPECT_EQ(requested(), std::vector<std::string>{"//hook/" + kToken + "/pubg/recent"});
}

// Here the error comes from the transport and quotes the URL, token included. The wanted text
// keeps the address and path readable and has *** only in the token's place.
TEST_F(PubgFetchTest, TransportErrorsMaskTheToken) {
  auto got = fetch(at("http://127.0.0.1:1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find(kToken), std::string::npos) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with("Get \"http://127.0.0.1:1/hook/***/pubg/recent\": "))
      << got.error().text();
}

TEST_F(PubgFetchTest, AnAnswerSlowerThanFifteenSecondsIsATimeOut) {
  // One second past the 15 the fetch allows, so the deadline ends the wait before the answer
  // comes. The test therefore takes about 15 seconds to run.
  rule({{"path", "/hook/"}, {"delay_ms", 16000}, {"times", 1}});
  auto got = fetch(paired());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrDeadlineExceeded())) << got.error().text();
  EXPECT_EQ(got.error().text().find(kToken), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace companion
