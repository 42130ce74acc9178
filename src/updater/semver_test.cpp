/*
 * Exercises version parsing and ordering through the public functions: a sorted chain, pairs that
 * must compare equal, and texts that must be refused. The first two groups parse through v(),
 * while the refusal test calls parseVersion() directly to inspect the error.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

// A text that fails to parse is recorded as a test failure and yields a default Version, so the
// remaining cases still run.
Version v(std::string_view s) {
  auto r = parseVersion(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().text());
  return r.value_or(Version{});
}

// The last entry's major number has 20 digits and exceeds 64 bits, which holds the comparison to
// working on digit strings.
TEST(SemverTest, PrecedenceChain) {
  // Each entry sorts strictly below the next.
  const char* chain[] = {"0.0.0-dev",
                         "0.0.0",
                         "0.0.1",
                         "0.9.99",
                         "1.0.0-0.3.7",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-alpha.beta",
                         "1.0.0-beta",
                         "1.0.0-beta.2",
                         "1.0.0-beta.11",
                         "1.0.0-rc.1",
                         "1.0.0",
                         "1.2.0",
                         "1.10.0",
                         "1.65.1",
                         "2.0.0",
                         "10.0.0",
                         "99999999999999999999.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    // Comparing all pairs, not just neighbours, and in both directions also checks that the order
    // is transitive and antisymmetric.
    for (size_t j = i + 1; j < std::size(chain); ++j) {
      EXPECT_TRUE(compareVersions(v(chain[i]), v(chain[j])) < 0) << chain[i] << " < " << chain[j];
      EXPECT_TRUE(compareVersions(v(chain[j]), v(chain[i])) > 0) << chain[j] << " > " << chain[i];
    }
  }
}

TEST(SemverTest, EqualPrecedence) {
  struct Case {
    const char *a, *b;
  } cases[] = {
      {"1.2.3", "v1.2.3"},               // a leading v is dropped
      {"V1.2.3", "1.2.3"},               // so is a capital one
      {"1.2.3+build.5", "1.2.3+other"},  // build metadata never orders
      {"1.2.3-rc.1+x", "1.2.3-rc.1"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(compareVersions(v(c.a), v(c.b)) == 0) << c.a << " = " << c.b;
  // The printed form loses the "v" but keeps the build metadata that the comparison ignores.
  EXPECT_EQ(v("v1.2.3-rc.1+b").text(), "1.2.3-rc.1+b");
}

// "-1.2.3" fails because the dash at the start leaves an empty core, and "vv1.2.3" because just
// one "v" is stripped.
TEST(SemverTest, RefusesMalformed) {
  const char* bad[] = {"",       "v",          "1.2",       "1.2.3.4",  "01.2.3",
                       "1.02.3", "1.2.03",     "1.2.3-",    "1.2.3-01", "1.2.3-a..b",
                       "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "a.b.c",    "1.2.x",
                       " 1.2.3", "1.2.3 ",     "-1.2.3",    "vv1.2.3",  "1.2.3-α"};
  for (const char* s : bad) {
    auto r = parseVersion(s);
    EXPECT_FALSE(r.has_value()) << core::quote(s);
    if (!r) {
      // The message must quote the input as given, including a leading "v".
      EXPECT_TRUE(r.error().text().starts_with("invalid version " + core::quote(s)));
    }
  }
}

}  // namespace
}  // namespace updater
