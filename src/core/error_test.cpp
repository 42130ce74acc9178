#include "core/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrappingComposesTextsAndKeepsIdentity) {
  const core::Error truncated = core::sentinel("unexpected end of data");
  const core::Error other = core::sentinel("unexpected end of data");  // same text, other error
  core::Error wrapped = truncated.wrap("header").wrap("replaydecode: walk");
  EXPECT_EQ(wrapped.text(), "replaydecode: walk: header: unexpected end of data");
  EXPECT_TRUE(wrapped.is(truncated));
  EXPECT_FALSE(wrapped.is(other));
  // The chain runs from wrapper to cause, never back.
  EXPECT_FALSE(truncated.is(wrapped));

  // Here the cause's text sits in the middle, so the cause is passed separately and the text is
  // taken as given.
  core::Error mid("no route: " + truncated.text() + " (chunk 3)", truncated);
  EXPECT_TRUE(mid.is(truncated));
  EXPECT_EQ(core::wrapf(mid, "decode {}", 7).text(),
            "decode 7: no route: unexpected end of data (chunk 3)");
}

TEST(Error, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"grüße …", "\"grüße …\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::quote(c.in), c.want) << c.in;
}

// A path reads as its user writes it: Windows keeps its separators single, and what a name
// cannot hold is still made visible; elsewhere a path is quoted like any other text.
TEST(Error, QuotePath) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  struct Case {
    std::string in, windowsWant, otherWant;
  } cases[] = {
      {"C:\\Users\\me\\Demos", "\"C:\\Users\\me\\Demos\"", "\"C:\\\\Users\\\\me\\\\Demos\""},
      {"/home/me/demos", "\"/home/me/demos\"", "\"/home/me/demos\""},
      {"Z:\\grüße\\x", "\"Z:\\grüße\\x\"", "\"Z:\\\\grüße\\\\x\""},
      {"a\"b\nc\x01", "\"a\\\"b\\nc\\x01\"", "\"a\\\"b\\nc\\x01\""},
      {"\xff", "\"\\xff\"", "\"\\xff\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::quotePath(c.in), windows ? c.windowsWant : c.otherWant) << c.in;
}

}  // namespace
