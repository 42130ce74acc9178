/*
 * Pins the exact output and error texts of the JSON helpers by comparing them with literals:
 * scalar forms, whole documents, parse failures, the nesting bound, and both the lenient and the
 * strict member readers. The tests share no state, so they run in any order. Documents for the
 * reader checks come from the library's own parse, while parseJson is checked through its returned
 * value or error.
 */
#include "core/json.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(Json, FloatsShortestExact) {
  // Widening 0.1f gives a different double from 0.1, so it needs 17 digits to read back exactly
  // where 0.1 needs one. The pairs 1e20/1e21 and 1e-6/1e-7 sit on either side of the switches to
  // exponent form.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456.789, "123456.789"},
      {-2.5e-8, "-2.5e-8"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::formatJsonFloat(c.v), c.want) << c.v;
}

TEST(Json, StringEscaping) {
  EXPECT_EQ(core::jsonString("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(core::jsonString("<b>&"), R"("\u003cb\u003e\u0026")");
  EXPECT_EQ(core::jsonString("<b>", false), R"("<b>")");
  EXPECT_EQ(core::jsonString(std::string("\x01", 1)), R"("\u0001")");
  // The byte 0xFF never occurs in UTF-8, so it becomes one replacement escape and the text before
  // it survives.
  EXPECT_EQ(core::jsonString("bad\xff"), R"("bad\ufffd")");
  EXPECT_EQ(core::jsonString("ü\u2028"), "\"ü\\u2028\"");
}

TEST(Json, MarshalCompactAndIndented) {
  core::Json j = core::Json::object();
  // "b" goes in before "a" on purpose: the expected text keeps insertion order, which a sorted map
  // would not.
  j["b"] = 1;
  j["a"] = core::Json::array({0.5, "x", nullptr});
  j["e"] = core::Json::array();
  j["o"] = core::Json::object();
  EXPECT_EQ(core::marshalJson(j), R"({"b":1,"a":[0.5,"x",null],"e":[],"o":{}})");
  EXPECT_EQ(core::marshalJson(j, 2),
            "{\n  \"b\": 1,\n  \"a\": [\n    0.5,\n    \"x\",\n    null\n  ],\n"
            "  \"e\": [],\n  \"o\": {}\n}");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_TRUE(core::parseJson(R"({"a":1})"));
  auto bad = core::parseJson("{oops");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  core::Json j = core::Json::parse(R"({"s":"x","n":3,"b":true,"f":1.5})");
  EXPECT_EQ(core::jsonText(j, "s"), "x");
  // The member exists but is a number, so the fallback comes back rather than "3".
  EXPECT_EQ(core::jsonText(j, "n", "fallback"), "fallback");
  EXPECT_EQ(core::jsonInt(j, "n"), 3);
  EXPECT_TRUE(core::jsonBool(j, "b"));
  EXPECT_EQ(core::jsonFloat(j, "f"), 1.5);
}

// Nesting is bounded while parsing, so a hostile text is refused before a document of that depth
// exists; texts deep enough to exhaust the stack in recursive code are refused the same way.
TEST(Json, ParseRefusesDeepNesting) {
  // nested(2, "[", "]") gives "[[1]]"; the inner scalar adds no level. An opener such as {"a":[
  // adds two levels per repetition.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(core::parseJson(nested(core::kMaxJsonDepth, "[", "]")));
  EXPECT_TRUE(core::parseJson(nested(core::kMaxJsonDepth - 1, "{\"a\":", "}")));
  // The first text is one level past the limit. The last never closes its brackets, yet must
  // report depth and not a syntax error, so the bound has to act before the end of input is
  // reached.
  for (const std::string& text :
       {nested(core::kMaxJsonDepth + 1, "[", "]"), nested(100'000, "[", "]"),
        nested(100'000, "{\"a\":[", "]}"), std::string(1'000'000, '[')}) {
    auto j = core::parseJson(text);
    ASSERT_FALSE(j) << text.size();
    EXPECT_EQ(j.error().text(), "nested deeper than 256 levels");
  }
  // 65 levels would pass under the default of 256, so this failure proves that the argument is
  // used.
  auto manifestDepth = core::parseJson(nested(65, "[", "]"), 64);
  ASSERT_FALSE(manifestDepth);
  EXPECT_EQ(manifestDepth.error().text(), "nested deeper than 64 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(core::parseJson("[\"" + std::string(1000, '[') + "\"]"));
  // Trailing bytes after the document are an error, as before.
  EXPECT_FALSE(core::parseJson("[1] x"));
}

TEST(Json, StrictMemberReaders) {
  // "big" is 2^64 - 1, which fits an unsigned 64-bit integer but not int64_t.
  core::Json j = core::Json::parse(
      R"({"s":"x","n":3,"big":18446744073709551615,"f":1.5,"null":null,"arr":[]})");
  std::string s = "keep";
  int64_t n = 7;
  double f = 2;
  EXPECT_TRUE(core::readJsonText(j, "s", s));
  EXPECT_TRUE(core::readJsonInt(j, "n", n));
  EXPECT_TRUE(core::readJsonFloat(j, "n", f));  // an integer is a number
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 3);
  // Absent and null leave the value alone.
  for (const char* key : {"missing", "null"}) {
    EXPECT_TRUE(core::readJsonText(j, key, s));
    EXPECT_TRUE(core::readJsonInt(j, key, n));
    EXPECT_TRUE(core::readJsonFloat(j, key, f));
  }
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(core::readJsonText(j, "n", s).error().text(), "n is not a string");
  EXPECT_EQ(core::readJsonInt(j, "f", n).error().text(), "f is not an integer");
  EXPECT_EQ(core::readJsonInt(j, "big", n).error().text(), "big is out of range");
  EXPECT_EQ(core::readJsonFloat(j, "arr", f).error().text(), "arr is not a number");
  // A failed read must not touch its target: 1.5 was not cut to 1, nor "big" wrapped to -1.
  EXPECT_EQ(n, 3);
}

}  // namespace
