// The message channel between the desktop shell and its window process, both ends on one
// main loop: order, messages larger than the socket takes at once, the peer going away, and
// frames that must end the channel.
#include "platform/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until done() or a generous deadline (a state wait: the
// deadline only ends a broken test).
template <class F>
bool spinUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
};

struct Received {
  std::vector<core::Json> messages;
  bool closed = false;
  std::optional<core::Error> why;
  MessageChannel::OnMessage onMessage() {
    return [this](core::Json m) { messages.push_back(std::move(m)); };
  }
  MessageChannel::OnClosed onClosed() {
    return [this](std::optional<core::Error> e) {
      closed = true;
      why = std::move(e);
    };
  }
};

TEST(MessageChannel, CarriesMessagesBothWaysInOrderWhateverTheirSize) {
  Pair p;
  ASSERT_GE(p.a, 0);
  Received atA, atB;
  MessageChannel a(p.a, 64 << 20, atA.onMessage(), atA.onClosed());
  MessageChannel b(p.b, 64 << 20, atB.onMessage(), atB.onClosed());
  // 2 MiB is far more than a socket buffer holds: the rest goes out as the peer reads.
  std::string big(2 << 20, 'x');
  big[12345] = '\n';
  ASSERT_TRUE(a.send({{"n", 1}}));
  ASSERT_TRUE(a.send({{"n", 2}, {"text", big}}));
  ASSERT_TRUE(a.send({{"n", 3}, {"text", "ünïcödé \"quoted\""}}));
  ASSERT_TRUE(b.send({{"reply", 7}}));
  ASSERT_TRUE(spinUntil([&] { return atB.messages.size() == 3 && atA.messages.size() == 1; }));
  EXPECT_EQ(atB.messages[0]["n"], 1);
  EXPECT_EQ(atB.messages[1]["n"], 2);
  EXPECT_EQ(atB.messages[1]["text"].get<std::string>(), big);
  EXPECT_EQ(atB.messages[2]["text"], "ünïcödé \"quoted\"");
  EXPECT_EQ(atA.messages[0]["reply"], 7);
  EXPECT_FALSE(atA.closed || atB.closed);
}

TEST(MessageChannel, APeerThatLeavesEndsTheChannelAfterItsLastMessages) {
  Pair p;
  ASSERT_GE(p.a, 0);
  Received atB;
  auto a = std::make_unique<MessageChannel>(p.a, 1 << 20, nullptr, nullptr);
  MessageChannel b(p.b, 1 << 20, atB.onMessage(), atB.onClosed());
  a->send({{"last", true}});
  a.reset();  // closes its end
  ASSERT_TRUE(spinUntil([&] { return atB.closed; }));
  ASSERT_EQ(atB.messages.size(), 1u);
  EXPECT_FALSE(atB.why.has_value());
  EXPECT_FALSE(b.isOpen());
  EXPECT_FALSE(b.send({{"after", true}}));
}

TEST(MessageChannel, SendingToAPeerThatIsGoneNeitherBlocksNorKills) {
  Pair p;
  ASSERT_GE(p.a, 0);
  Received atA;
  MessageChannel a(p.a, 1 << 20, atA.onMessage(), atA.onClosed());
  ::close(p.b);
  // No SIGPIPE, no blocking: the sends fail, and the channel ends on the next turn.
  std::string big(1 << 20, 'y');
  for (int i = 0; i < 4; ++i) a.send({{"text", big}});
  ASSERT_TRUE(spinUntil([&] { return atA.closed; }));
  EXPECT_FALSE(a.send({{"n", 1}}));
}

// What arrives on the socket decides: a frame over the limit or a text that is not JSON ends
// the channel with the reason, after the good messages before it.
TEST(MessageChannel, AFrameOverTheLimitOrNotJsonEndsTheChannel) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  auto frame = [](const std::string& text) {
    std::string f;
    uint32_t n = static_cast<uint32_t>(text.size());
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xff));
    return f + text;
  };
  const Case cases[] = {
      {"over the limit", frame(R"({"ok":1})") + std::string("\x00\x10\x00\x01", 4),
       "message channel: a message of 1048577 bytes is over the limit of 1048576"},
      {"not json", frame(R"({"ok":1})") + frame("{nope"), "message channel: bad message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_GE(p.a, 0);
    Received atB;
    MessageChannel b(p.b, 1 << 20, atB.onMessage(), atB.onClosed());
    ASSERT_EQ(::write(p.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ASSERT_TRUE(spinUntil([&] { return atB.closed; }));
    ASSERT_EQ(atB.messages.size(), 1u);
    ASSERT_TRUE(atB.why.has_value());
    EXPECT_TRUE(atB.why->text().starts_with(c.why)) << atB.why->text();
    ::close(p.a);
  }
}

// A callback that destroys the channel, as the desktop shell does when its window ends, is safe
// from either callback.
TEST(MessageChannel, ACallbackMayDestroyTheChannel) {
  Pair p;
  ASSERT_GE(p.a, 0);
  MessageChannel a(p.a, 1 << 20, nullptr, nullptr);
  std::unique_ptr<MessageChannel> b;
  int seen = 0;
  b = std::make_unique<MessageChannel>(
      p.b, 1 << 20,
      [&](core::Json) {
        ++seen;
        b.reset();
      },
      nullptr);
  a.send({{"n", 1}});
  a.send({{"n", 2}});  // never delivered: the channel is gone after the first
  ASSERT_TRUE(spinUntil([&] { return b == nullptr; }));
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace platform
