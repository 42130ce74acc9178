/*
 * Exercises the HTTP client against a loopback server and checks the URL helpers on fixed strings.
 * TestServer picks an answer by request target and exposes what the server recorded, so a test can
 * check both what the client returned and what went over the wire. The tests cover connection
 * reuse, the body limit, time-outs and cancellation, and masking when the connection fails. The
 * cancellation test adds a second thread that waits for the request to arrive before it cancels.
 */
#include "core/http.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/httpserver.h"

namespace {

using namespace std::chrono_literals;

// The loopback test server with a few fixed routes.
class TestServer {
 public:
  std::string url(std::string_view path) const { return http_.url(path); }
  int connections() const { return http_.connections(); }
  size_t requests() const { return http_.requests().size(); }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  std::string lastBody() const { return http_.requests().back().body; }
  std::string lastContentType() const { return http_.requests().back().header("Content-Type"); }

 private:
  testsupport::HttpAnswer answer(const testsupport::HttpRequest& req) {
    const std::string& target = req.target;
    // "/status/503" answers with code 503, taken from the text after the eight characters of the
    // prefix.
    if (target.starts_with("/status/"))
      return testsupport::HttpAnswer::text(std::stoi(target.substr(8)), "  refused for now \n");
    if (target == "/slow") {
      // Up to 40 waits of 50 ms, about two seconds, far beyond the 100 ms limit used below.
      // Checking stopping() lets the server shut down without sitting out the rest.
      for (int i = 0; i < 40 && !http_.stopping(); ++i) std::this_thread::sleep_for(50ms);
      return testsupport::HttpAnswer::text(200, "late");
    }
    // 1 << 20 is 1,048,576 bytes, well above the 4096 the limit test accepts.
    if (target == "/big") return testsupport::HttpAnswer::text(200, std::string(1 << 20, 'b'));
    return testsupport::HttpAnswer::text(200, "hello");
  }
  testsupport::HttpServer http_{[this](const testsupport::HttpRequest& r) { return answer(r); }};
};

TEST(Http, StatusLinesBodiesAndConnectionReuse) {
  TestServer srv;
  core::http::Client client;
  auto ctx = core::Context::background();
  // One client for all three rounds, as the connection pool belongs to the client; a new client
  // per round would open new connections.
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(ctx, {.url = srv.url("/ok")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->statusLine, "200 OK");
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(srv.connections(), 1) << "keep-alive reuses one connection";

  core::http::Request post{.method = "POST", .url = srv.url("/status/503")};
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"x":1})";
  auto r = client.send(ctx, post);
  // A 503 is still a response: only transport trouble makes send fail.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "503 Service Unavailable");
  EXPECT_EQ(srv.lastBody(), R"({"x":1})");
  EXPECT_EQ(srv.lastContentType(), "application/json");
}

TEST(Http, BodyLimitStopsReading) {
  TestServer srv;
  core::http::Client client;
  // The limit stops the transfer inside curl, yet the result is a success that holds the first
  // 4096 bytes.
  auto r = client.send(core::Context::background(), {.url = srv.url("/big"), .maxBody = 4096});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), 4096u);
  EXPECT_TRUE(r->truncated);
}

TEST(Http, TimeLimitAndCancellationWrapContextErrors) {
  TestServer srv;
  core::http::Client client;
  // The context has no deadline here, so the time-out comes from the request's own limit and still
  // has to match the context sentinel.
  auto timed = client.send(core::Context::background(),
                           {.url = srv.url("/slow"), .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(core::ErrDeadlineExceeded())) << timed.error().text();

  // Cancelled once the server holds the request, so that the cancel meets a client waiting for
  // the answer.
  auto [ctx, cancel] = core::Context::background().withCancel();
  // Counted before the thread starts; the earlier "/slow" request is then not mistaken for the one
  // to be cancelled.
  size_t before = srv.requests();
  // The wait is bounded to 30 s, so the thread ends and join returns even if the request never
  // arrives.
  std::thread t([c = cancel, &srv, before] {
    testsupport::waitUntil([&] { return srv.requests() > before; }, 30s);
    c();
  });
  auto cancelled = client.send(ctx, {.url = srv.url("/slow")});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread ends the process.
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrCanceled())) << cancelled.error().text();
}

TEST(Http, TransportErrorsNeverShowCredentials) {
  // A port nobody listens on.
  const uint16_t port = testsupport::freeLoopbackPort();
  const std::string token(64, 'c');
  // Contains '+', '/' and '=', which queryEscape rewrites to "s3cr%2Bt%2F%3D". The URL holds that
  // form, so the raw secret alone would not match and both forms are handed over.
  const std::string secret = "s3cr+t/=";
  core::http::Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The client knows no URL shapes: it masks what it is handed, in the URL and the reason.
  auto hook = client.send(
      core::Context::background(),
      {.method = "POST", .url = base + "/hook/" + token + "/fortnite/match", .secrets = {token}});
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().text().find(token), std::string::npos) << hook.error().text();
  // Checks that the rest of the URL survives, so that masking does not pass by dropping the URL
  // altogether.
  EXPECT_NE(hook.error().text().find("Post \"" + base + "/hook/***/fortnite/match\": "),
            std::string::npos)
      << hook.error().text();

  auto pair =
      client.send(core::Context::background(),
                  {.url = base + "/companion/pair/AB12?secret=" + core::http::queryEscape(secret),
                   .secrets = {secret, core::http::queryEscape(secret)}});
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text().find(core::http::queryEscape(secret)), std::string::npos);
  EXPECT_NE(pair.error().text().find("secret=***"), std::string::npos) << pair.error().text();
}

TEST(Http, UrlHelpers) {
  EXPECT_EQ(core::http::queryEscape("a+b/c= d"), "a%2Bb%2Fc%3D+d");
  // The user name and the fragment have no field in UrlParts and are dropped.
  auto u = core::http::parseUrl("https://user@x.test:8443/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "x.test");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  // Without a scheme the name is not taken for a host; the split succeeds with both fields empty.
  auto rel = core::http::parseUrl("example.com/x");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->scheme.empty());
  EXPECT_TRUE(rel->host.empty());
  // One input for each refusal in parseUrl, with the exact text. The newline appears escaped in
  // the message because the URL is quoted.
  struct Bad {
    const char *url, *err;
  } bad[] = {
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://x/\n", "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://x:8a/", "parse \"http://x:8a/\": invalid port \":8a\" after host"},
  };
  for (const auto& b : bad) {
    auto r = core::http::parseUrl(b.url);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().text(), b.err);
  }
  // The scheme is lower-cased, while the brackets stay part of the host and keep its colons apart
  // from the port.
  auto v6 = core::http::parseUrl("HTTP://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme, "http");
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, "9");
}

}  // namespace
