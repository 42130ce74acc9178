// The displays GDK lists for a private X server: one 1280 × 800 screen at the origin, named
// after its output, marked primary.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "harness.h"
#include "platform/gtk/displays.h"

// GTK keeps allocations for the life of the process; they are not this test's leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

namespace fs = std::filesystem;

TEST(Displays, OneScreenOfThePrivateServer) {
  if (!testsupport::haveProgram("Xvfb") || !testsupport::haveProgram("dbus-daemon")) {
    GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
  }
  fs::path dir = fs::path(QORV_BINARY_DIR) / "tests/desktop/work/Displays";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string why;
  auto session = testsupport::DesktopSession::start(dir.string(), &why);
  ASSERT_NE(session, nullptr) << why;
  setenv("DISPLAY", session->display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session->busAddress().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto list = platform::gtk::listDisplays();
  ASSERT_EQ(list.size(), 1u);
  const auto& d = list[0];
  EXPECT_FALSE(d.id.empty());
  EXPECT_EQ(d.id.find("monitor-"), std::string::npos) << "the output's name is the id: " << d.id;
  EXPECT_FALSE(d.name.empty());
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 800);
  EXPECT_TRUE(d.primary);
  // Asking again gives the same stable id.
  EXPECT_EQ(platform::gtk::listDisplays()[0].id, d.id);
}

}  // namespace
