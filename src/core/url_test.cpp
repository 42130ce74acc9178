#include "core/url.h"

#include <gtest/gtest.h>

#include "core/strings.h"

namespace {

TEST(Url, SplitsReferencesIntoTheirComponents) {
  struct Case {
    const char* ref;
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
  } cases[] = {
      {"https://u@h:8/a/b?q=1#f", "https", "u@h:8", "/a/b", "q=1", "f"},
      {"//cdn.example", std::nullopt, "cdn.example", "", std::nullopt, std::nullopt},
      {"g;x?y#s", std::nullopt, std::nullopt, "g;x", "y", "s"},
      {"?", std::nullopt, std::nullopt, "", "", std::nullopt},
      {"mailto:a@b", "mailto", std::nullopt, "a@b", std::nullopt, std::nullopt},
      // No scheme: the colon stands after a '/', or the name is not a scheme.
      {"a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt, std::nullopt},
      {"1x:y", std::nullopt, std::nullopt, "1x:y", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    core::UriRef u = core::splitUri(c.ref);
    EXPECT_EQ(u.scheme, c.scheme) << c.ref;
    EXPECT_EQ(u.authority, c.authority) << c.ref;
    EXPECT_EQ(u.path, c.path) << c.ref;
    EXPECT_EQ(u.query, c.query) << c.ref;
    EXPECT_EQ(u.fragment, c.fragment) << c.ref;
    // Putting the parts together must give the input back, even for the lone "?" with its set but
    // empty query.
    EXPECT_EQ(u.text(), c.ref);
  }
}

TEST(Url, AuthorityHostAndPort) {
  struct Case {
    const char* authority;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"h", "h", ""},         {"u:p@h:80", "h", "80"}, {"[::1]:9", "[::1]", "9"},
      {"[::1]", "[::1]", ""}, {"h:", "h", ""},         {"[::1", nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto hp = core::splitAuthority(c.authority);
    // A null host marks input that must give nullopt; continue keeps such a row away from the
    // dereferences below.
    if (!c.host) {
      EXPECT_FALSE(hp) << c.authority;
      continue;
    }
    // ASSERT ends the test here, because hp-> on an empty optional is undefined behavior.
    ASSERT_TRUE(hp) << c.authority;
    EXPECT_EQ(hp->host, c.host) << c.authority;
    EXPECT_EQ(hp->port, c.port) << c.authority;
  }
}

TEST(Url, DecodingAndQueries) {
  EXPECT_EQ(core::percentDecode("my%20app+1%2b"), "my app+1+");
  // The same input as above: only the literal '+' comes out differently, while %2b gives a plus in
  // both.
  EXPECT_EQ(core::queryUnescape("my%20app+1%2b"), "my app 1+");
  // Escapes that are not two hex digits stay as written, also at the end.
  EXPECT_EQ(core::percentDecode("%4"), "%4");
  // The '%' of the invalid %zz is copied and scanning goes on with the next character, so the
  // valid %41 is still decoded.
  EXPECT_EQ(core::percentDecode("%zz%41"), "%zzA");
  EXPECT_EQ(core::percentDecode("100%"), "100%");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The && leaves an empty pair that is skipped, %26 does not split its value, and the repeated a
  // is kept in its place.
  EXPECT_EQ(core::parseQuery("a=1&&b&c=x+y%26z&a=2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y&z"}, {"a", "2"}}));
  EXPECT_EQ(core::queryValue("a=1&a=2", "a"), "1");
  // %65 is 'e', so the name matches once decoded.
  EXPECT_EQ(core::queryValue("k%65y=v", "key"), "v");
  // The whole name has to match, not just its start.
  EXPECT_EQ(core::queryValue("aa=1", "a"), std::nullopt);
  EXPECT_EQ(core::queryValue("", "a"), std::nullopt);
}

TEST(Strings, Trims) {
  EXPECT_EQ(core::trimSpace(" \t\r\n busy \v\f"), "busy");
  EXPECT_EQ(core::trimSpace(" \n "), "");
  // Blanks inside the text stay.
  EXPECT_EQ(core::trimSpace(" \n a b \t"), "a b");
  struct Case {
    const char *in, *want;
  } slashes[] = {{"https://x.test///", "https://x.test"},
                 {"/a/b/", "/a/b"},
                 {"/", ""},
                 {"//", ""},
                 {"", ""},
                 {"a", "a"}};
  for (const auto& c : slashes) EXPECT_EQ(core::trimTrailingSlashes(c.in), c.want) << c.in;
}

TEST(Strings, LowersTheFirstLetterOfAMessage) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"Connection refused", "connection refused"},
               {"SSL routines", "SSL routines"},
               {"A", "a"},
               {"already lower", "already lower"},
               {"", ""},
               {"É", "É"}};
  for (const auto& c : cases) EXPECT_EQ(core::lowerFirst(c.in), c.want) << c.in;
}

}  // namespace
