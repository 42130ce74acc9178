// Start at login against the registry of the test's own Wine prefix.
#include <gtest/gtest.h>

#include "companion/autostart.h"

namespace companion {
namespace {

// The prefix is the test run's own: nothing of a real login is touched.
class RunKey : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(applyAutostart(false, "")); }
};

TEST_F(RunKey, EnablingWritesTheQuotedCommandAndDisablingRemovesIt) {
  const std::string exe =
      "C:\\Users\\Jürgen Müller\\AppData\\Local\\Programs\\qorv companion\\qorv-companion.exe";
  const std::string want = "\"" + exe + "\" --minimized";
  ASSERT_TRUE(applyAutostart(true, exe));
  EXPECT_EQ(registeredAutostart().value(), want);
  // Again, as every settings save asks: the same value.
  ASSERT_TRUE(applyAutostart(true, exe));
  EXPECT_EQ(registeredAutostart().value(), want);

  ASSERT_TRUE(applyAutostart(false, exe));
  EXPECT_EQ(registeredAutostart().value(), std::nullopt);
  // Removing what is not there is no error.
  EXPECT_TRUE(applyAutostart(false, exe));
}

TEST_F(RunKey, PathsThatCannotBeACommandAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(applyAutostart(false, ""));
  struct Case {
    std::string exe, want;
  };
  for (const auto& tc : std::vector<Case>{
           {"", "the running executable could not be found"},
           {"C:\\a\"b\\qorv-companion.exe",
            "path \"C:\\a\\\"b\\qorv-companion.exe\" cannot be written to a command line"},
           {"C:\\a\nb.exe", "path \"C:\\a\\nb.exe\" cannot be written to a command line"},
       }) {
    SCOPED_TRACE(tc.exe);
    auto r = applyAutostart(true, tc.exe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(registeredAutostart().value(), std::nullopt);
  }
}

}  // namespace
}  // namespace companion
