/*
 * Drives a Logger through the in-memory ring, the text sink and a fan-out of both, then compares
 * the lines that come out. The ring is read back with tail(), the text sink through a temporary
 * file. The clock time differs on every run, so timestamps are matched by pattern or left out with
 * ends_with().
 */
#include "core/log.h"

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "core/logbuffer.h"

namespace {

using namespace std::chrono_literals;

// Flushes so that buffered writes reach the file, then rewinds, because reading and writing share
// one position. The stream stays open and the caller closes it.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Log, RingLineFormatAndCap) {
  auto ring = std::make_shared<core::log::LogBuffer>(500);
  core::log::Logger l(ring);
  // 501 lines into a ring of 500 push out just the oldest, so the front is n=2 and the back n=501.
  for (int i = 1; i <= 501; ++i) l.info("line", {{"n", i}});
  auto lines = ring->tail();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(lines.front().ends_with(" INFO line n=2")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" INFO line n=501"));
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d\d:\d\d:\d\d INFO line n=2)")));

  ring = std::make_shared<core::log::LogBuffer>(500);
  core::log::Logger(ring).warn("watching for finished replays",
                               {{"dir", "/home/u/FortniteDemos"}, {"poll", 5s}});
  EXPECT_TRUE(ring->tail()[0].ends_with(
      " WARN watching for finished replays dir=/home/u/FortniteDemos poll=5s"));
}

TEST(Log, AttributeValuesInPlainForm) {
  struct Case {
    core::log::Value v;
    std::string want;
  } cases[] = {
      {"text with blanks", "text with blanks"},
      {42, "42"},
      {-7L, "-7"},
      {true, "true"},
      {0.25, "0.25"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::minutes(5), "5m0s"},
      {std::chrono::milliseconds(250), "250ms"},
      {std::chrono::hours(24), "24h0m0s"},
      {std::chrono::seconds(0), "0s"},
      {core::Error("boom"), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.plain(), c.want);
}

TEST(Log, FanoutDropsDebugAndBoundAttributesOnlyOnStderr) {
  std::FILE* f = std::tmpfile();
  auto text = std::make_shared<core::log::TextHandler>(f);
  auto ring = std::make_shared<core::log::LogBuffer>(500);
  int emitted = 0;
  core::log::Logger l(std::make_shared<core::log::FanoutHandler>(
      std::vector<std::shared_ptr<core::log::Handler>>{text, ring}));

  l.info("before emitter");
  ring->setEmit([&](const std::string&) { ++emitted; });
  // Debug is below the Info threshold of both sinks, so this adds no text line, no ring line and
  // no emit call.
  l.debug("hidden", {{"k", 1}});
  // The ring's withAttrs() returns the ring itself, so engine=tracker shows up in the text output
  // alone.
  l.with({{"engine", "tracker"}}).info("match kept for retry", {{"replay", "a b"}});

  auto stderrText = readAll(f);
  EXPECT_EQ(stderrText.find("hidden"), std::string::npos);
  EXPECT_NE(
      stderrText.find("level=INFO msg=\"match kept for retry\" engine=tracker replay=\"a b\""),
      std::string::npos)
      << stderrText;
  EXPECT_TRUE(
      std::regex_search(stderrText, std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
  auto lines = ring->tail();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("INFO match kept for retry replay=a b")) << lines[1];
  EXPECT_EQ(emitted, 1);  // the line before the emitter was set is only in tail()
  std::fclose(f);
}

TEST(Log, EmitterMayLogAgainWithoutDeadlock) {
  auto ring = std::make_shared<core::log::LogBuffer>(10);
  core::log::Logger l(ring);
  int depth = 0;
  ring->setEmit([&](const std::string&) {
    // depth stops the recursion after one nested line, which leaves two in the ring. If handle()
    // held its mutex while emitting, this inner call would lock it again on the same thread.
    if (depth++ == 0) l.info("from emitter");
  });
  l.info("first");
  EXPECT_EQ(ring->tail().size(), 2u);
}

}  // namespace
