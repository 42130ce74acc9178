// The browser shell over real loopback connections: who gets in (Host, Origin, key in the
// address, the cookie, the call header, the event socket), calls, events and quitting.
#include "platform/web/browser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "core/environment.h"
#include "platform/web/auth.h"
#include "support/child.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What request() keeps of an HTTP response. A header the response lacks is left as an empty
// string, which is how a test sees that no cookie was set.
struct Reply {
  int status = 0;
  std::string body;
  std::string cookie;
  std::string seq;  // X-Qorv-Seq
};

// Gives each test a running shell of its own, with its port, key and Host value at hand. The shell
// is made without opening a browser or printing its address, so tests read both from address().
class BrowserShellTest : public ::testing::Test {
 protected:
  // The services are registered before create() because the shell serves calls as soon as it
  // exists.
  void SetUp() override {
    // No desktop: nothing may start a real browser.
    core::setEnv("DISPLAY", std::nullopt);
    core::setEnv("WAYLAND_DISPLAY", std::nullopt);
    services_.add("Test", "Echo",
                  [](const core::Json& args) -> core::Result<core::Json> { return args; });
    // Its error text comes back as the "error" member of an answer that still has status 200.
    services_.add("Test", "Fail", [](const core::Json&) -> core::Result<core::Json> {
      return core::fail("no luck");
    });
    // Emits before it returns, so the three events are numbered ahead of the call's own answer.
    // shell_ is still null at this point; the lambda reads it through this only when a call
    // arrives.
    services_.add("Test", "Emit", [this](const core::Json&) -> core::Result<core::Json> {
      for (int i = 1; i <= 3; ++i) shell_->emit("test:step", i);
      return core::Json(nullptr);
    });
    auto s = BrowserShell::create(services_, {.openBrowser = false, .announce = false});
    ASSERT_TRUE(s) << s.error().text();
    shell_ = std::move(*s);
    port_ = shell_->port();
    std::string addr = shell_->address();
    key_ = addr.substr(addr.find("k=") + 2);
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // Sends one request on a connection of its own and waits for the answer. Only the given headers
  // are set, and no Host is added, so a case can leave it out. Connection and read errors throw,
  // which fails the test.
  Reply request(http::verb method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{method, target, 11};
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return {static_cast<int>(res.result_int()), res.body(),
            std::string(res[http::field::set_cookie]), std::string(res["X-Qorv-Seq"])};
  }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return request(http::verb::get, target, std::move(headers));
  }

  Reply call(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    return request(http::verb::post, "/call", std::move(headers), body);
  }

  // Declared before shell_ and so destroyed after it: the services outlive the shell that was
  // created from them.
  companion::Services services_;
  std::unique_ptr<BrowserShell> shell_;
  uint16_t port_ = 0;
  // key_ is the bare hex key, and host_ is the exact Host value for this shell, port included.
  std::string key_, host_;
};

// 64 hex digits of 4 bits each make the 256 bits.
TEST_F(BrowserShellTest, AddressCarriesA256BitKey) {
  EXPECT_TRUE(std::regex_match(shell_->address(),
                               std::regex(R"(http://127\.0\.0\.1:\d+/\?k=[0-9a-f]{64})")))
      << shell_->address();
  // A second shell in the same process, alongside the fixture's, must get a different key: the key
  // belongs to the shell, not to the process.
  auto other = BrowserShell::create(services_, {.openBrowser = false, .announce = false});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->address().substr((*other)->address().find("k=")), "k=" + key_);
}

TEST_F(BrowserShellTest, PageAndFilesNeedHostOriginAndKey) {
  const std::string cookie = "qorv_k=" + key_;
  const std::string p = std::to_string(port_);
  // A neighbouring valid port number. 65535 wraps to 1, because 65536 is not a port.
  const std::string otherPort = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Most refused cases change one thing in a request that would otherwise pass, so a wrong status
  // points at one check. The two 404 cases carry a good cookie, which shows that the path is what
  // fails there.
  const Case cases[] = {
      {"key in the address", "/?k=" + key_, {{"Host", host_}}, 200},
      {"localhost", "/?k=" + key_, {{"Host", "localhost:" + p}}, 200},
      {"own origin", "/?k=" + key_, {{"Host", host_}, {"Origin", "http://localhost:" + p}}, 200},
      {"cookie for a file", "/css/app.css", {{"Host", host_}, {"Cookie", "a=b; " + cookie}}, 200},
      {"cookie for the page", "/", {{"Host", host_}, {"Cookie", cookie}}, 200},
      {"no key", "/", {{"Host", host_}}, 403},
      {"wrong key", "/?k=" + std::string(64, '0'), {{"Host", host_}}, 403},
      {"key prefix", "/?k=" + key_.substr(0, 63), {{"Host", host_}}, 403},
      {"empty key", "/?k=", {{"Host", host_}}, 403},
      {"file without cookie", "/js/main.js", {{"Host", host_}}, 403},
      {"wrong cookie", "/js/main.js", {{"Host", host_}, {"Cookie", "qorv_k=x"}}, 403},
      {"foreign host", "/?k=" + key_, {{"Host", "evil.example:" + p}}, 403},
      {"other port", "/?k=" + key_, {{"Host", "127.0.0.1:" + otherPort}}, 403},
      {"no host", "/?k=" + key_, {}, 403},
      {"foreign origin", "/?k=" + key_, {{"Host", host_}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "/?k=" + key_, {{"Host", host_}, {"Origin", "null"}}, 403},
      {"https origin", "/?k=" + key_, {{"Host", host_}, {"Origin", "https://127.0.0.1:" + p}}, 403},
      {"unknown file", "/nope.js", {{"Host", host_}, {"Cookie", cookie}}, 404},
      {"outside the ui", "/../CMakeLists.txt", {{"Host", host_}, {"Cookie", cookie}}, 404},
  };
  // Without the key the page itself is a short note on where the address is; no part of the
  // UI is ever served.
  const std::set<std::string> toldWhere = {"no key", "wrong key", "key prefix", "empty key"};
  for (const auto& c : cases) {
    Reply r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << c.what;
      // Compares two booleans, so the note must be present for the cases in toldWhere and absent
      // from every other 403. A wrong cookie on /js/main.js, for example, gets a 403 without the
      // note.
      EXPECT_EQ(r.body.find("the address the companion printed") != std::string::npos,
                toldWhere.count(c.what) == 1)
          << c.what << ": " << r.body;
    }
  }
  Reply page = get("/?k=" + key_, {{"Host", host_}});
  // A key in the address is turned into the cookie that later file requests carry. HttpOnly hides
  // it from page scripts, and SameSite=Strict keeps the browser from sending it with requests made
  // by other sites.
  EXPECT_EQ(page.cookie, "qorv_k=" + key_ + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // A request already let in by its cookie is not sent the cookie again.
  EXPECT_EQ(get("/", {{"Host", host_}, {"Cookie", cookie}}).cookie, "");
}

// A browser attaches cookies by itself, so for calls the cookie does not count: the key must be in
// X-Qorv-Key, which the page has to set on purpose.
TEST_F(BrowserShellTest, CallsNeedTheKeyHeader) {
  const std::string echo = R"({"name":"main.Test.Echo","args":[1,"two"]})";
  Reply ok = call(echo, {{"Host", host_}, {"X-Qorv-Key", key_}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"result":[1,"two"]})");
  // A failing service is not an HTTP failure. The status stays 200, and the caller has to look for
  // "error" instead of "result".
  Reply failed =
      call(R"({"name":"main.Test.Fail","args":[]})", {{"Host", host_}, {"X-Qorv-Key", key_}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":"no luck"})");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case refused[] = {
      {"no key", {{"Host", host_}}},
      {"cookie only", {{"Host", host_}, {"Cookie", "qorv_k=" + key_}}},
      {"wrong key", {{"Host", host_}, {"X-Qorv-Key", std::string(64, 'a')}}},
      {"foreign origin",
       {{"Host", host_}, {"X-Qorv-Key", key_}, {"Origin", "http://evil.example"}}},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(port_)}, {"X-Qorv-Key", key_}}},
  };
  for (const auto& c : refused) {
    Reply r = call(echo, c.headers);
    EXPECT_EQ(r.status, 403) << c.what;
  }
  // Host and key are both good here, so the 405 is about the method alone.
  EXPECT_EQ(request(http::verb::get, "/call", {{"Host", host_}, {"X-Qorv-Key", key_}}).status, 405);
}

// Opens /events; an empty string when the handshake was accepted, else the failure.
std::string openEvents(websocket::stream<beast::tcp_stream>& ws, uint16_t port,
                       const std::string& target, const std::string& host,
                       const std::string& origin) {
  // Connects to loopback whatever host says; host only fills the Host header, which lets a case
  // name a foreign one.
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The stream stores the decorator and runs it when it builds the handshake request. It holds its
  // own copy of origin, so it does not depend on the caller's string.
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  beast::error_code ec;
  websocket::response_type res;
  // The response is taken as well as the error, so that a refused upgrade can be reported with its
  // HTTP status.
  ws.handshake(res, host, target, ec);
  if (ec) return ec.message() + " " + std::to_string(res.result_int());
  return {};
}

// The event socket takes its key from the query, since a browser page cannot add headers of its
// own to a WebSocket handshake. The last refused case has a good key but the wrong path.
TEST_F(BrowserShellTest, EventsReachAuthorisedSocketsOnly) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char* what;
    std::string target, host, origin;
  };
  const Case refused[] = {
      {"no key", "/events", host_, ""},
      {"wrong key", "/events?k=" + std::string(64, 'f'), host_, ""},
      {"foreign origin", "/events?k=" + key_, host_, "http://evil.example"},
      {"foreign host", "/events?k=" + key_, "evil.example:" + p, ""},
      {"other path", "/?k=" + key_, host_, ""},
  };
  for (const auto& c : refused) {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    EXPECT_NE(openEvents(ws, port_, c.target, c.host, c.origin), "") << c.what;
  }

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ASSERT_EQ(openEvents(ws, port_, "/events?k=" + key_, host_, "http://127.0.0.1:" + p), "");
  // The socket is registered once the handshake has been answered; emit until it arrives.
  std::atomic<bool> got{false};
  // Emits from a second thread because the read below blocks this one. It gives up after 200 tries
  // 20 ms apart, about 4 seconds, or as soon as got is set.
  std::thread emitter([&] {
    for (int i = 0; i < 200 && !got; ++i) {
      shell_->emit("tracker:status", core::Json{{"running", true}, {"dir", "<b>x</b>"}});
      std::this_thread::sleep_for(20ms);
    }
  });
  beast::flat_buffer buf;
  beast::error_code ec;
  core::Result<core::Json> msg = core::fail("nothing read");
  // Ends at the first message with an "event" member, or at a read or parse error. The order of
  // the conditions matters: msg is looked into only once it is known to hold a value.
  do {  // the socket's first message is the event number it starts at
    // read() appends to the buffer, so without this the second message would be parsed together
    // with the first.
    buf.clear();
    ws.read(buf, ec);
    if (!ec) msg = core::parseJson(beast::buffers_to_string(buf.data()));
  } while (!ec && msg && !msg->contains("event"));
  got = true;
  // Joined before the ASSERT lines: a failing one returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  emitter.join();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ws.got_text());
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["event"], "tracker:status");
  EXPECT_EQ((*msg)["payload"]["dir"], "<b>x</b>");
  EXPECT_EQ((*msg)["payload"]["running"], true);
}

// Events and answers travel on different connections: the answer names the last event emitted
// before it, so that the page can apply the call's events first.
TEST_F(BrowserShellTest, AnswersNameTheLastEventBeforeThem) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ASSERT_EQ(openEvents(ws, port_, "/events?k=" + key_, host_, ""), "");
  // Reads exactly one message with a fresh buffer. Text that does not parse becomes a null value,
  // which then fails the comparison in the caller.
  auto next = [&ws]() -> core::Json {
    beast::flat_buffer buf;
    ws.read(buf);
    auto m = core::parseJson(beast::buffers_to_string(buf.data()));
    return m ? *m : core::Json();
  };
  // Taken before any call is made, so it both checks the starting number and shows that the socket
  // is registered before events are emitted.
  EXPECT_EQ(next(), core::Json({{"seq", 0}}));

  Reply r = call(R"({"name":"main.Test.Emit","args":[]})", {{"Host", host_}, {"X-Qorv-Key", key_}});
  EXPECT_EQ(r.status, 200);
  // The three events took numbers 1 to 3 during the call, so its answer names 3. They wait in the
  // socket until the loop below reads them.
  EXPECT_EQ(r.seq, "3");
  for (int i = 1; i <= 3; ++i) {
    core::Json m = next();
    EXPECT_EQ(m["event"], "test:step");
    EXPECT_EQ(m["payload"], i);
    EXPECT_EQ(m["seq"], i);
  }
  Reply quiet =
      call(R"({"name":"main.Test.Echo","args":[]})", {{"Host", host_}, {"X-Qorv-Key", key_}});
  // Echo emits nothing, so the number stays where the earlier call left it.
  EXPECT_EQ(quiet.seq, "3");

  // A socket opened later starts at the current number.
  websocket::stream<beast::tcp_stream> late(ioc);
  ASSERT_EQ(openEvents(late, port_, "/events?k=" + key_, host_, ""), "");
  beast::flat_buffer buf;
  late.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"seq":3})");
}

// Sends bytes as they are, optionally ends the sending side, and reads one answer: its status,
// 0 when the server ended the connection without one, -1 when it still held the connection
// after a long wait (so that a server that holds on fails a test instead of hanging it).
int exchange(uint16_t port, const std::string& bytes, bool endSending) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  // A write error is ignored on purpose: the server may answer or close before it has taken all
  // the bytes, and the read below decides the result.
  asio::write(stream.socket(), asio::buffer(bytes), ec);
  // Closes only the sending direction; the answer can still be received.
  if (endSending) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  int status = 0;
  // The limit of a tcp_stream works only for asynchronous operations, which is why the read is
  // asynchronous even though run() then simply waits for it.
  stream.expires_after(30s);
  // Any error other than the timeout leaves status at 0, so a reset counts the same as an orderly
  // close without an answer.
  http::async_read(stream, buf, res, [&](beast::error_code rec, size_t) {
    if (!rec) status = static_cast<int>(res.result_int());
    if (rec == beast::error::timeout) status = -1;
  });
  ioc.run();
  return status;
}

// Who may not talk to the shell learns so from the request's header: the answer comes while
// the declared body is still unsent, so nothing of it was read or kept.
TEST_F(BrowserShellTest, RefusalsComeBeforeTheBody) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  // Builds the header alone, with a Content-Length for a body that is never sent.
  const auto post = [](const std::string& headers, size_t length) {
    return fmt::format(
        "POST /call HTTP/1.1\r\n{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        headers, length);
  };
  const std::string host = "Host: " + host_ + "\r\n";
  const std::string key = "X-Qorv-Key: " + key_ + "\r\n";
  // 4u << 20 is 4194304 bytes, the largest call body accepted: one byte more with a good key gives
  // 413. Without the key even 64 MiB gives 403, so the key is checked before the size.
  const Case cases[] = {
      {"call without the key", post(host, 4u << 20), 403},
      {"call with a wrong key",
       post(host + "X-Qorv-Key: " + std::string(64, '0') + "\r\n", 4u << 20), 403},
      {"call from a foreign host", post("Host: evil.example:" + p + "\r\n" + key, 4u << 20), 403},
      {"call from a foreign page", post(host + key + "Origin: http://evil.example\r\n", 4u << 20),
       403},
      {"call over the limit without the key", post(host, 64u << 20), 403},
      {"chunked call without the key",
       "POST /call HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 403},
      {"page with a body without the key",
       "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 403},
      {"call over the limit with the key", post(host + key, (4u << 20) + 1), 413},
      {"page with a body with the key",
       "GET /?k=" + key_ + " HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 413},
  };
  // Ending the sending side means the declared body can never arrive, so the expected status can
  // only have come from the header.
  for (const auto& c : cases) EXPECT_EQ(exchange(port_, c.head, true), c.status) << c.what;

  // With the key, a large call is read in full and answered.
  const std::string text(1u << 20, 'q');
  // 1 MiB of text, well under the 4 MiB limit. The doubled braces are fmt's way of writing single
  // ones.
  Reply big = call(fmt::format(R"({{"name":"main.Test.Echo","args":["{}"]}})", text),
                   {{"Host", host_}, {"X-Qorv-Key", key_}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, fmt::format(R"({{"result":["{}"]}})", text));
}

// What a peer without the key can hold is bounded: a header has a size and a time limit.
TEST_F(BrowserShellTest, SlowAndLargeHeadersAreCutOff) {
  // A shell of its own with a 100 ms limit, so that the test need not sit through the default ten
  // seconds.
  auto s = BrowserShell::create(
      services_,
      {.openBrowser = false, .announce = false, .headerTimeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(s);
  const uint16_t port = (*s)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Nothing, half a header, and a header sent up to its end but for the blank line: the server
  // ends each connection once the header's time is up.
  EXPECT_EQ(exchange(port, "", false), 0);
  // The header's last line is complete, but the empty line that ends a header is missing, so the
  // server is still waiting for more.
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n" + host, false), 0);
  // This header is complete, so its size and not the time limit is what fails: the padding alone
  // is 16384 bytes, and the refusal is an answer with status 431 rather than a silent close.
  EXPECT_EQ(
      exchange(port,
               "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(16u << 10, 'a') + "\r\n\r\n",
               false),
      431);
}

// Connections over the limit are closed as they arrive; freed places are taken again.
TEST_F(BrowserShellTest, ConnectionsOverTheLimitAreClosed) {
  auto s = BrowserShell::create(services_,
                                {.openBrowser = false, .announce = false, .maxConnections = 3});
  ASSERT_TRUE(s);
  const uint16_t port = (*s)->port();
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  // Fills all three places with connections that send nothing. They keep their places only until
  // the default header time of ten seconds runs out, so the check of the fourth connection has to
  // follow promptly.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<tcp::socket>(ioc));
    held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // A request that would be answered with 200 if there were room. "Connection: close" asks the
  // server not to keep the connection, and with it the place, after the answer.
  const std::string page =
      fmt::format("GET /?k={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                  (*s)->address().substr((*s)->address().find("k=") + 2), port);
  EXPECT_EQ(exchange(port, page, false), 0);
  // Destroying the socket closes it, which gives up one place.
  held.pop_back();
  // The server learns of the closed socket in its own time, so the first attempts may still be
  // turned away with 0.
  EXPECT_TRUE(testsupport::waitUntil([&] { return exchange(port, page, false) == 200; }));
}

TEST_F(BrowserShellTest, NoDialogsAndOnlyWebAddresses) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below runs on Windows, where the pickers would
  // open real dialogs.
  GTEST_SKIP() << "the Windows browser shell has the system's dialogs, browser and displays";
#endif
  auto dir = shell_->pickDirectory("Pick the demos directory");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text().find("not available in the browser"), std::string::npos);
  EXPECT_FALSE(shell_->pickFile("Pick", {}));
  // A web address is accepted even with no desktop to open it on, while the next line's scheme is
  // refused.
  EXPECT_TRUE(shell_->openURL("http://127.0.0.1:1/approve?code=X"));
  EXPECT_FALSE(shell_->openURL("javascript:alert(1)"));
  // useDesktop() was not called on this shell, so there is no desktop module to ask and the list
  // is empty.
  EXPECT_TRUE(shell_->displays().empty());
}

TEST_F(BrowserShellTest, RunEndsOnQuitAndOnSigterm) {
  // run() blocks this thread until the shell is told to quit, so quit() has to come from another
  // one. The pause lets run() start waiting first.
  std::thread quitter([&] {
    std::this_thread::sleep_for(50ms);
    shell_->quit();
  });
  EXPECT_TRUE(shell_->run());
  quitter.join();

  auto again = BrowserShell::create(services_, {.openBrowser = false, .announce = false});
  ASSERT_TRUE(again);
  // By default SIGTERM ends the process, so a shell that did not handle the signal would take the
  // whole test program down rather than fail one check.
  std::thread signaller([] {
    std::this_thread::sleep_for(50ms);
    std::raise(SIGTERM);
  });
  EXPECT_TRUE((*again)->run());
  signaller.join();
  // No call was made to this shell, so there is nothing left to wait for.
  EXPECT_TRUE((*again)->drainCalls());
}

TEST(Auth, QueryAndCookieParsing) {
  // Values are percent-decoded: %63 is "c", so "ab%63d" becomes "abcd".
  EXPECT_EQ(queryParam("/events?k=ab%63d&x=1", "k"), "abcd");
  EXPECT_EQ(queryParam("/?x=1&k=z", "k"), "z");
  // Names must match whole: "kk" does not count as "k", just as "xqorv_k" does not count as
  // "qorv_k" below.
  EXPECT_EQ(queryParam("/?kk=1", "k"), std::nullopt);
  EXPECT_EQ(queryParam("/", "k"), std::nullopt);
  EXPECT_EQ(cookieValue("a=1; qorv_k=abc; b=2", "qorv_k"), "abc");
  EXPECT_EQ(cookieValue("xqorv_k=abc", "qorv_k"), std::nullopt);
  EXPECT_EQ(targetPath("/events?k=1"), "/events");
  EXPECT_TRUE(keyEquals("abc", "abc"));
  EXPECT_FALSE(keyEquals("abd", "abc"));
  // Two empty keys are equal as strings but are still refused, so an empty key never lets a
  // request in.
  EXPECT_FALSE(keyEquals("", ""));
}

}  // namespace
}  // namespace platform::web
