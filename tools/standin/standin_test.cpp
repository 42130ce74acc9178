/*
 * Runs the server against real loopback clients and the parsers against tables of inputs. Handlers
 * run on the server's threads and report through atomic counters or through the bytes the client
 * receives. The command line is driven with callbacks that append to a string, so both the order
 * and the number of calls can be checked.
 */
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "standin/command_line.h"
#include "standin/loopback_server.h"
#include "support/child.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The connect without an error code throws, so a refused connection fails the test here and not at
// a later read.
tcp::socket connectTo(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST(LoopbackServer, ServesEachConnectionOnItsOwnThreadAndStopEndsBlockedReads) {
  // Declared before the server, so the counters outlive the handler threads that refer to them;
  // the server's destructor joins those threads.
  std::atomic<int> inside{0};
  std::atomic<int> readFailed{0};
  auto server = standin::LoopbackServer::start([&](standin::LoopbackServer::Socket& sock) {
    ++inside;
    char byte;
    boost::system::error_code ec;
    // Blocks until the peer speaks or the server shuts the connection down.
    sock.read_some(asio::buffer(&byte, 1), ec);
    if (ec) ++readFailed;
  });
  ASSERT_TRUE(server) << server.error().text();
  asio::io_context io;
  // Both clients stay open and silent until stop(): closing one would end its read as well and
  // hide whether the server did it.
  auto a = connectTo(io, (*server)->port());
  auto b = connectTo(io, (*server)->port());
  // Both handlers are in their read at once: one connection does not wait for the other.
  ASSERT_TRUE(testsupport::waitUntil([&] { return inside == 2; }));
  EXPECT_EQ((*server)->connectionsAccepted(), 2u);
  (*server)->stop();
  // Exact without waiting, because stop() has joined both handler threads.
  EXPECT_EQ(readFailed, 2);
  EXPECT_TRUE((*server)->stopping());
  // The long wait makes a pause() that ignores the stop plain to see: the test would hang.
  EXPECT_FALSE((*server)->pause(std::chrono::hours(1)));
  // The listener is closed.
  tcp::socket c(io);
  boost::system::error_code ec;
  // port() still gives the number after the stop, since it is stored at bind time.
  c.connect({asio::ip::make_address("127.0.0.1"), (*server)->port()}, ec);
  EXPECT_TRUE(ec);
}

TEST(LoopbackServer, ClosesTheConnectionWhenTheHandlerReturns) {
  auto server = standin::LoopbackServer::start([](standin::LoopbackServer::Socket& sock) {
    asio::write(sock, asio::buffer(std::string("bye")));
  });
  ASSERT_TRUE(server) << server.error().text();
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    auto s = connectTo(io, (*server)->port());
    std::string got;
    boost::system::error_code ec;
    // The string grows as needed, so this read ends only on an error; eof shows that the server
    // closed the connection after sending everything.
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "bye");
  }
  EXPECT_EQ((*server)->connectionsAccepted(), 3u);
}

TEST(LoopbackServer, ListensOnLoopbackOnly) {
  // Which family "localhost" gives depends on the machine, so either loopback host will do.
  auto named = standin::LoopbackServer::listen({.host = "localhost"});
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_TRUE((*named)->host() == "127.0.0.1" || (*named)->host() == "[::1]") << (*named)->host();
  EXPECT_NE((*named)->port(), 0);
  // These are all valid addresses, so they skip name resolution and must be refused by the
  // loopback check itself, before a socket is opened.
  for (const char* host : {"0.0.0.0", "192.0.2.7", "::"}) {
    auto s = standin::LoopbackServer::listen({.host = host});
    ASSERT_FALSE(s) << host;
    EXPECT_NE(s.error().text().find("is not a loopback address"), std::string::npos)
        << s.error().text();
  }
}

TEST(ParseListen, HostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // The good cases cover port 0, an empty host, brackets that are stripped and a name left
  // unresolved. The bad ones are a missing colon, a port above 65535, a sign and an empty port.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:0", true, "127.0.0.1", 0},
                                         {":8080", true, "127.0.0.1", 8080},
                                         {"[::1]:65535", true, "::1", 65535},
                                         {"localhost:1", true, "localhost", 1},
                                         {"127.0.0.1", false, "", 0},
                                         {"127.0.0.1:70000", false, "", 0},
                                         {"127.0.0.1:-1", false, "", 0},
                                         {"127.0.0.1:", false, "", 0}}) {
    auto got = standin::parseListen(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    // got holds an error here, so there is no host or port to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(CommandLine, FlagsOptionsHelpAndUsageErrors) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> exit;
    std::string seen;
  };
  // A repeated option calls its setter each time, hence "q a b ". --help ends parsing with 0
  // before the unknown --bogus is reached; alone, --bogus gives 2.
  for (const auto& c : std::vector<Case>{
           {{}, std::nullopt, ""},
           {{"--quiet", "--name", "a", "--name", "b"}, std::nullopt, "q a b "},
           {{"--help", "--bogus"}, 0, ""},
           {{"--bogus"}, 2, ""},
           {{"--name"}, 2, ""},
           {{"--name", ""}, 2, ""},  // the setter refuses it
       }) {
    std::string seen;
    standin::CommandLine cl("prog", "usage: prog\n");
    cl.flag("--quiet", [&] { seen += "q "; });
    cl.option("--name", [&](const std::string& v) -> core::Status {
      if (v.empty()) return core::fail("empty name");
      seen += v + " ";
      return {};
    });
    // parse() starts at index 1, so the program's name has to fill the first place.
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto exit = cl.parse(static_cast<int>(argv.size()), argv.data());
    // Both captures end before the checks, so that failure messages are not swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit) << testing::PrintToString(c.args);
    EXPECT_EQ(seen, c.seen);
    if (c.exit == 0) {
      EXPECT_EQ(out, "usage: prog\n");
    }
    if (c.exit == 2) {
      EXPECT_TRUE(err.starts_with("prog: ") && err.ends_with("(see --help)\n")) << err;
    }
  }
}

TEST(ParseCount, WholeNonNegativeNumbersOnly) {
  EXPECT_EQ(*standin::parseCount("0"), 0);
  EXPECT_EQ(*standin::parseCount("32000"), 32000);
  // The empty text and " 1" give no number at all, "-1" parses but is negative, and "12x" and
  // "1.5" leave characters over.
  for (const char* bad : {"", "-1", "12x", " 1", "1.5"})
    EXPECT_FALSE(standin::parseCount(bad)) << bad;
}

}  // namespace
