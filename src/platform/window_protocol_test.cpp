/*
 * Pins down the JSON frames exchanged with the window, by comparing encoded text exactly and by
 * decoding frames back into messages. The two directions have separate variants, ToWindow and
 * FromWindow, each with its own decoder, and the key a frame holds tells its kind. The first test
 * takes well-formed messages through encode and some of them back, while the second feeds
 * hand-written JSON straight to the decoders.
 */
#include "platform/window_protocol.h"

#include <gtest/gtest.h>

namespace platform::windowproto {
namespace {

// The result is dereferenced unchecked, so text must be valid JSON; the strange frames below are
// wrong only as messages.
core::Json parse(const char* text) {
  return *core::parseJson(text);
}

// Every message survives its way through a frame, and the frame is the documented one.
TEST(WindowProtocol, MessagesKeepTheirFieldsThroughAFrame) {
  Pick pick{7, true, "Pick the demos directory", {{"Replays", {"*.replay", "*.REPLAY"}}}, "/d"};
  // Taking the variant lets each message type convert on the call, and comparing whole strings
  // fixes key names and key order too.
  auto toWindow = [](const ToWindow& m) { return core::marshalJson(encode(m)); };
  EXPECT_EQ(toWindow(Show{}), R"({"show":true})");
  EXPECT_EQ(toWindow(Hide{}), R"({"hide":true})");
  EXPECT_EQ(toWindow(Event{"tracker:status", {{"running", true}}}),
            R"({"event":"tracker:status","payload":{"running":true}})");
  // The reply's text travels as a JSON string, so its quotes come out escaped, unlike an event's
  // payload, which is nested as JSON.
  EXPECT_EQ(toWindow(Reply{3, R"({"result":1})"}), R"({"reply":3,"text":"{\"result\":1}"})");
  EXPECT_EQ(toWindow(pick),
            R"({"pick":7,"folder":true,"title":"Pick the demos directory",)"
            R"("filters":[{"name":"Replays","patterns":["*.replay","*.REPLAY"]}],"startAt":"/d"})");

  auto back = decodeToWindow(encode(ToWindow(pick)));
  ASSERT_TRUE(back);
  auto* p = std::get_if<Pick>(&*back);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->id, 7u);
  EXPECT_TRUE(p->folder);
  EXPECT_EQ(p->title, pick.title);
  ASSERT_EQ(p->filters.size(), 1u);
  EXPECT_EQ(p->filters[0].patterns, pick.filters[0].patterns);
  EXPECT_EQ(p->startAt, "/d");
  auto event = decodeToWindow(encode(ToWindow(Event{"log:line", "a line"})));
  ASSERT_TRUE(event && std::holds_alternative<Event>(*event));
  EXPECT_EQ(std::get<Event>(*event).payload, "a line");

  auto fromWindow = [](const FromWindow& m) { return core::marshalJson(encode(m)); };
  EXPECT_EQ(fromWindow(Call{9, R"({"name":"x"})"}), R"({"call":9,"request":"{\"name\":\"x\"}"})");
  EXPECT_EQ(fromWindow(Close{}), R"({"close":true})");
  EXPECT_EQ(fromWindow(Open{"https://a.test/"}), R"({"open":"https://a.test/"})");
  EXPECT_EQ(fromWindow(Picked{7, "/d/x"}), R"({"picked":7,"path":"/d/x"})");
  EXPECT_EQ(fromWindow(Log{true, "ui page ended", {{"reason", "1"}}}),
            R"({"log":"warn","msg":"ui page ended","attrs":{"reason":"1"}})");
  EXPECT_EQ(fromWindow(Loaded{}), R"({"loaded":true})");
  auto call = decodeFromWindow(encode(FromWindow(Call{9, "req"})));
  ASSERT_TRUE(call && std::holds_alternative<Call>(*call));
  EXPECT_EQ(std::get<Call>(*call).id, 9u);
  EXPECT_EQ(std::get<Call>(*call).request, "req");
}

// A frame from the other side is read leniently: what is not known is dropped, and fields that
// are missing or of another type read as empty.
TEST(WindowProtocol, StrangeFramesReadAsNothingOrEmpty) {
  for (const char* text : {"[1]", "\"show\"", "{}", R"({"other":1})", R"({"call":"x"})"})
    EXPECT_FALSE(decodeFromWindow(parse(text))) << text;
  // The last frame is a known kind in the other direction only, so this decoder must refuse it.
  for (const char* text : {"[1]", "{}", R"({"picked":1})"})
    EXPECT_FALSE(decodeToWindow(parse(text))) << text;

  // The key alone selects Picked; -1 cannot be an unsigned id and 5 is not text, so both fields
  // read as empty.
  auto picked = decodeFromWindow(parse(R"({"picked":-1,"path":5})"));
  ASSERT_TRUE(picked && std::holds_alternative<Picked>(*picked));
  EXPECT_EQ(std::get<Picked>(*picked).id, 0u);
  EXPECT_EQ(std::get<Picked>(*picked).path, "");

  auto log = decodeFromWindow(parse(R"({"log":"debug","msg":"m","attrs":{"n":3,"s":"t"}})"));
  ASSERT_TRUE(log && std::holds_alternative<Log>(*log));
  EXPECT_FALSE(std::get<Log>(*log).warn);  // anything but "warn" is info
  EXPECT_EQ(std::get<Log>(*log).attrs,
            (std::vector<std::pair<std::string, std::string>>{{"n", "3"}, {"s", "t"}}));

  // Bad parts are dropped singly: the pattern 1 goes while "*.a" stays, and the second filter is
  // kept although it has no name and its patterns are not a list.
  auto pick = decodeToWindow(
      parse(R"({"pick":2,"filters":[{"name":"a","patterns":["*.a",1]},{"patterns":"*"}]})"));
  ASSERT_TRUE(pick && std::holds_alternative<Pick>(*pick));
  const auto& p = std::get<Pick>(*pick);
  EXPECT_FALSE(p.folder);
  ASSERT_EQ(p.filters.size(), 2u);
  EXPECT_EQ(p.filters[0].patterns, std::vector<std::string>{"*.a"});
  EXPECT_EQ(p.filters[1].name, "");
  EXPECT_TRUE(p.filters[1].patterns.empty());

  // The string "1" is not converted to a number, so the id falls back to 0.
  auto reply = decodeToWindow(parse(R"({"reply":"1","text":"t"})"));
  ASSERT_TRUE(reply && std::holds_alternative<Reply>(*reply));
  EXPECT_EQ(std::get<Reply>(*reply).id, 0u);  // matches no call
}

}  // namespace
}  // namespace platform::windowproto
