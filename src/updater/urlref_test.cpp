/*
 * Table-driven tests of reference resolution, the download address checks and the extraction of a
 * name from an address. The resolution table compares whole result texts, while the download table
 * also holds references that must be refused. The case text is streamed into the table assertions,
 * so a failing row can be told from the others.
 */
#include "updater/urlref.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(UrlRefTest, ResolvesTheStandardExamples) {
  // The reference-resolution examples of RFC 3986 section 5.4 (normal and abnormal).
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char *ref, *want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict parsers keep the scheme
  };
  for (const auto& c : cases) EXPECT_EQ(resolveReference(base, c.ref), c.want) << c.ref;
}

TEST(UrlRefTest, DownloadAddressesMustBeHttpWithAHost) {
  // The base carries a query to show that a reference with its own path does not inherit it.
  const std::string base = "https://updates.example/companion/latest.json?ch=x";
  struct Case {
    const char* ref;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"qorv-companion", "https://updates.example/companion/qorv-companion"},
      {"../bin/app?sig=1#frag", "https://updates.example/bin/app?sig=1"},
      {"//cdn.example/app", "https://cdn.example/app"},
      {"HTTP://Cdn.Example:8080/app", "HTTP://Cdn.Example:8080/app"},
      {"http://[::1]:9/app", "http://[::1]:9/app"},
      {"file:///usr/bin/app", nullptr},
      {"ftp://cdn.example/app", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:application/octet-stream;base64,AAAA", nullptr},
      {"http:///app", nullptr},
      {"http://user@/app", nullptr},
      {"https://cdn.example/a b", nullptr},
      {"https://cdn.example/a\nb", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolveDownloadUrl(base, c.ref);
    if (c.want) {
      // ASSERT ends the test here on an error, so the next line does not dereference a result
      // without a value.
      ASSERT_TRUE(r.has_value()) << c.ref << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.ref << " gave " << r.value_or("");
    }
  }
  // A relative reference against a base without scheme (no server configured) is refused too.
  EXPECT_FALSE(resolveDownloadUrl("/companion/latest.json", "app").has_value());
  // This address has no host either; the expected text shows that the scheme is checked first.
  EXPECT_EQ(resolveDownloadUrl(base, "file:///etc/passwd").error().text(),
            "artifact url \"file:///etc/passwd\" is not an http or https address");
}

TEST(UrlRefTest, LastPathSegment) {
  EXPECT_EQ(lastPathSegment("https://h/a/b/qorv-companion-1.2.3?token=x#f"),
            "qorv-companion-1.2.3");
  EXPECT_EQ(lastPathSegment("https://h/a/my%20app.bin"), "my app.bin");
  // Nothing follows the trailing slash, so the name is empty, as it is for an address without a
  // path.
  EXPECT_EQ(lastPathSegment("https://h/a/"), "");
  EXPECT_EQ(lastPathSegment("https://h"), "");
  // Escapes that do not decode to text stay as written.
  EXPECT_EQ(lastPathSegment("https://h/%FF%FE"), "%FF%FE");
  // An escape cut short after one digit also comes back as written.
  EXPECT_EQ(lastPathSegment("https://h/%4"), "%4");
}

}  // namespace
}  // namespace updater
