// One copy without a session bus: the lock and socket in the runtime folder.
#include "platform/gtk/instance.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace platform::gtk {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, LaterCopiesAskTheFirstAndTheLockFreesOnExit) {
  testsupport::TempDir tmp("qorv-instance");
  std::string dir = tmp / "run";
  int shown = 0;
  auto first = InstanceLock::acquire(dir, "com.example.app", [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  for (int copy = 1; copy <= 2; ++copy) {
    auto later = InstanceLock::acquire(dir, "com.example.app", [] {});
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later, nullptr);
    for (int i = 0; i < 100 && shown < copy; ++i)
      g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
    EXPECT_EQ(shown, copy);
  }

  // Another name is another application.
  auto other = InstanceLock::acquire(dir, "com.example.other", [] {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);

  // Once the first copy has ended, the next one becomes the first (its old socket is replaced).
  first->reset();
  auto next = InstanceLock::acquire(dir, "com.example.app", [] {});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(*next, nullptr);
}

TEST(InstanceLock, SocketPathTooLongIsAnError) {
  testsupport::TempDir tmp("qorv-instance");
  std::string dir = tmp / std::string(120, 'd');
  auto lock = InstanceLock::acquire(dir, "com.example.app", [] {});
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().text().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace platform::gtk
