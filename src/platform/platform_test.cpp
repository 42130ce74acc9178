// What both shells share: the built-in UI, address checks, the tray icons and UI calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "core/png.h"
#include "platform/assets.h"
#include "platform/calls.h"
#include "platform/icons.h"
#include "platform/openurl.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Lookups go by the exact text of the path. The page is found both as "/" and as "index.html", and
// both give the same bytes. checkAssets() is asserted first because the later lookups mean nothing
// without the built-in files.
TEST(Assets, ServesTheBuiltInFilesByExactPath) {
  ASSERT_TRUE(checkAssets());
  auto index = findAsset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
  EXPECT_EQ(findAsset("index.html")->bytes, index->bytes);
  auto runtime = findAsset("/js/runtime.js");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->mime, "text/javascript; charset=utf-8");
  // Nothing is normalized before the lookup: "/js/../index.html" would resolve to a served page
  // and "/index.html?x=1" names one with a query, yet both are refused. A caller has to strip the
  // query itself.
  for (const char* bad : {"/../CMakeLists.txt", "CMakeLists.txt", "/js/../index.html", "/js/",
                          "//index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(findAsset(bad)) << bad;
  }
}

TEST(OpenURL, OnlyWebAddressesWithAHostPass) {
  // The scheme is matched without regard to letter case, and a user part, a port, a bracketed IPv6
  // host and %-escapes do not stand in the way.
  for (const char* ok : {"http://127.0.0.1:8080/approve?code=AB-12", "https://zozidovid.com/x",
                         "HTTPS://Example.com", "https://user@example.com/", "http://[::1]:80/",
                         "http://example.com/a%20b"}) {
    EXPECT_TRUE(checkBrowsable(ok)) << ok;
  }
  struct Bad {
    const char* url;
    const char* why;  // the error's text after the quoted address
  };
  for (const Bad& bad : {
           Bad{"javascript:alert(1)", "only http and https addresses are opened"},
           Bad{"file:///etc/passwd", "only http and https addresses are opened"},
           Bad{"ftp://example.com/", "only http and https addresses are opened"},
           Bad{"smb://host/share", "only http and https addresses are opened"},
           Bad{"qorv://app/index.html", "only http and https addresses are opened"},
           Bad{"http://", "the address has no host"},
           Bad{"http:/path", "the address has no host"},
           Bad{"http://:80/", "the address has no host"},
           Bad{"not a url", "not a valid address: no scheme"},
           Bad{"", "not a valid address: no scheme"},
           Bad{" http://x", "not a valid address: no scheme"},
           Bad{"http://[::1/", "not a valid address: unclosed IPv6 literal"},
           Bad{"http://host:abc/", "not a valid address: bad port \"abc\""},
           Bad{"http://host:99999/", "not a valid address: bad port \"99999\""},
           Bad{"http://x/%zz", "not a valid address: invalid %-encoding"},
           Bad{"http://x?q=%", "not a valid address: invalid %-encoding"},
       }) {
    auto s = checkBrowsable(bad.url);
    ASSERT_FALSE(s) << bad.url;
    // The whole text is compared, with the address as core::quote renders it, so a reworded
    // message has to be changed here too.
    EXPECT_EQ(s.error().text(), fmt::format("open {}: {}", core::quote(bad.url), bad.why));
  }
}

TEST(Icons, TwoRgbaPngsThatDifferOnlyInTheDot) {
  auto idle = iconPng(IconState::Idle);
  auto watching = iconPng(IconState::Watching);
  ASSERT_TRUE(idle && watching);
  auto idleImg = core::decodePng(*idle);
  auto watchingImg = core::decodePng(*watching);
  ASSERT_TRUE(idleImg && watchingImg);
  EXPECT_EQ(idleImg->Width, 32);
  EXPECT_EQ(idleImg->Height, 32);
  const auto* a = &idleImg->Pixels;
  const auto* b = &watchingImg->Pixels;
  // Points at the four RGBA bytes of one pixel in row order, which holds only for images 32 pixels
  // wide: (16, 1) starts at byte (1 * 32 + 16) * 4 = 192.
  auto px = [&](const std::vector<uint8_t>& img, int x, int y) { return &img[(y * 32 + x) * 4]; };
  // Transparent corner, opaque amber rim, dark body; the centre dot is where they differ.
  EXPECT_EQ(px(*a, 0, 0)[3], 0);
  const uint8_t* rim = px(*a, 16, 1);
  EXPECT_EQ(rim[3], 255);
  EXPECT_GT(rim[0], 200);
  EXPECT_GT(rim[0], rim[2] + 100);
  const uint8_t* body = px(*a, 16, 5);
  EXPECT_LT(body[0], 60);
  // All four bytes of this body pixel are compared between the two icons, alpha included.
  EXPECT_EQ(std::vector<uint8_t>(px(*a, 16, 5), px(*a, 16, 5) + 4),
            std::vector<uint8_t>(px(*b, 16, 5), px(*b, 16, 5) + 4));
  const uint8_t* idleDot = px(*a, 16, 16);
  const uint8_t* teal = px(*b, 16, 16);
  EXPECT_GT(idleDot[0], idleDot[2]);  // brown: more red than blue
  EXPECT_GT(teal[1], 150);            // teal: bright green and blue, little red
  EXPECT_GT(teal[2], 150);
  EXPECT_LT(teal[0], 80);
}

companion::Services testServices() {
  companion::Services s;
  // Returns its arguments unchanged, so the reply shows exactly what runCall handed to the method.
  s.add("Test", "Echo", [](const core::Json& args) -> core::Result<core::Json> { return args; });
  s.add("Test", "Fail", [](const core::Json&) -> core::Result<core::Json> {
    return core::fail("it broke: \"why\"");
  });
  s.add("Test", "Throw", [](const core::Json&) -> core::Result<core::Json> {
    // An unfinished object makes the parser throw out of the handler; runCall has to turn that
    // into an error reply instead of letting it escape.
    return core::Json::parse("{");  // the library throws
  });
  return s;
}

TEST(Calls, RequestsAndRepliesAsJsonTexts) {
  auto s = testServices();
  struct Case {
    const char* request;
    const char* reply;
  };
  // The "main." prefix is optional, and missing arguments become an empty list, while arguments of
  // another type are an error. The unknown method is reported under the name as it was sent,
  // prefix included.
  const Case cases[] = {
      {R"({"name":"main.Test.Echo","args":[1,"a",{"b":null}]})",
       R"({"result":[1,"a",{"b":null}]})"},
      {R"({"name":"Test.Echo"})", R"({"result":[]})"},
      {R"({"name":"main.Test.Fail","args":[]})", R"({"error":"it broke: \"why\""})"},
      {R"({"name":"main.Nope.Method","args":[]})",
       R"({"error":"unknown method \"main.Nope.Method\""})"},
      {R"({"name":"main.Test.Echo","args":{"x":1}})",
       R"({"error":"main.Test.Echo: arguments must be a list"})"},
      {R"({"args":[]})", R"({"error":"bad call: no method name"})"},
      {R"([1,2])", R"({"error":"bad call: not an object"})"},
  };
  // Replies are compared as text, so key order, spacing and the escaping of quotes inside an error
  // all count.
  for (const auto& c : cases) EXPECT_EQ(runCall(s, c.request), c.reply) << c.request;
  // Only the start is compared, because the rest of the message is not fixed by this test.
  EXPECT_TRUE(runCall(s, "{nope").starts_with(R"({"error":"bad call: )"));
  EXPECT_TRUE(
      runCall(s, R"({"name":"main.Test.Throw"})").starts_with(R"({"error":"main.Test.Throw: )"));
  // A body nested absurdly deep is refused while it is parsed: copying it into the call's
  // arguments would recurse once per level.
  std::string deep = R"({"name":"main.Test.Echo","args":)" + std::string(100'000, '[') +
                     std::string(100'000, ']') + "}";
  // The 100,000 nested lists fail as a bad call, without the method's name in front, unlike the
  // errors that arise once a method is known.
  EXPECT_EQ(runCall(s, deep), R"({"error":"bad call: nested deeper than 256 levels"})");
}

// Calls run side by side: a call that waits for a later one does not hold it up.
TEST(Calls, RunConcurrentlyAndStopAtShutdown) {
  // The future is shared because the handler keeps its own copy of it, and a plain std::future
  // cannot be copied.
  std::promise<void> released;
  auto releasedFut = released.get_future().share();
  companion::Services s;
  s.add("Test", "Wait", [releasedFut](const core::Json&) -> core::Result<core::Json> {
    // Were calls run one after another, Release would stay queued behind this one. The limit turns
    // that into a failed comparison instead of a test that hangs.
    if (releasedFut.wait_for(10s) != std::future_status::ready) return core::fail("never released");
    return core::Json("waited");
  });
  s.add("Test", "Release", [&released](const core::Json&) -> core::Result<core::Json> {
    released.set_value();
    return core::Json("released");
  });
  // Declared after the services and the promise that the handlers use, so it is destroyed before
  // them.
  CallRunner runner(s, 4);
  std::promise<std::string> first, second;
  // Wait has to be submitted first: in the other order the test would pass even if calls ran one
  // at a time.
  runner.submit(R"({"name":"main.Test.Wait"})", [&](std::string r) { first.set_value(r); });
  runner.submit(R"({"name":"main.Test.Release"})", [&](std::string r) { second.set_value(r); });
  EXPECT_EQ(second.get_future().get(), R"({"result":"released"})");
  EXPECT_EQ(first.get_future().get(), R"({"result":"waited"})");

  // Both replies have arrived by now, so no submitted call is still waiting for its answer when
  // the runner stops.
  EXPECT_TRUE(runner.shutdown(5s));
  std::promise<std::string> late;
  // A call submitted after shutdown is still answered; if its callback were dropped, the get()
  // below would block forever. The method must not run either, since a second set_value() on the
  // promise would throw and give a different error.
  runner.submit(R"({"name":"main.Test.Release"})", [&](std::string r) { late.set_value(r); });
  EXPECT_EQ(late.get_future().get(), R"({"error":"the companion is shutting down"})");
}

}  // namespace
}  // namespace platform
