/*
 * Builds small folder trees below a temporary root and checks which path findLibrary returns, or
 * how its failure reads. The files hold only a token text, so the search is judged by names and
 * places and nothing is loaded. The first test rebuilds the tree for each case, while the second
 * grows one tree step by step, so its statements depend on their order.
 */
#include "oodle/find.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/tempdir.h"

namespace oodle {
namespace {

namespace fs = std::filesystem;

class FindLibrary : public ::testing::Test {
 protected:
  // A file (and its folders) below the temporary root.
  std::string put(const std::string& rel) {
    std::string path = dir_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(core::writeFileAtomic(path, "elf", 0644));
    return path;
  }
  SearchPlaces places() {
    // The named file is never created, so a hit in sdk/lib shows that the folder is searched
    // rather than the path taken as given.
    return {.configured = dir_ / "sdk/lib/liboo2core.so.gone",
            .home = dir_ / "home",
            .systemDirs = {dir_ / "usr/lib"}};
  }
  testsupport::TempDir dir_{"oodle-find"};
};

TEST_F(FindLibrary, FirstPlaceThatHoldsTheLibraryWins) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // below the root
    std::string want;                // below the root
  };
  // The library sits four folders below OodleDataCompression (Sdks, 2.9, lib, Linux), so a hit
  // here needs a walk downwards.
  const std::string sdk =
      "home/UnrealEngine/Engine/Source/Runtime/OodleDataCompression/Sdks/2.9/lib/Linux";
  for (const auto& tc : std::vector<Case>{
           {"beside the configured path first",
            {"sdk/lib/liboo2corelinux64.so", "home/.local/lib/liboo2corelinux64.so.9",
             "usr/lib/liboo2core.so"},
            "sdk/lib/liboo2corelinux64.so"},
           {"then the home's library folder",
            {"home/.local/lib/liboo2corelinux64.so.9", "usr/lib/liboo2core.so"},
            "home/.local/lib/liboo2corelinux64.so.9"},
           {"then the system's",
            {"usr/lib/liboo2core.so", sdk + "/liboo2core.so"},
            "usr/lib/liboo2core.so"},
           {"the plain name before versioned ones",
            {"usr/lib/liboo2core.so.9", "usr/lib/liboo2core.so"},
            "usr/lib/liboo2core.so"},
           {"other names are not it",
            {"usr/lib/oo2core_9_win64.dll", "usr/lib/libother.so", sdk + "/liboo2corelinux64.so.9"},
            sdk + "/liboo2corelinux64.so.9"},
       }) {
    SCOPED_TRACE(tc.name);
    // Files left by an earlier case would win, since the earlier cases fill the places that are
    // searched first.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (const auto& f : tc.files) put(f);
    auto found = findLibrary(places());
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, dir_ / tc.want);
  }
}

TEST_F(FindLibrary, EngineTreesAreWalkedWithoutFollowingLinksAndTheFailureSaysWhere) {
#ifdef _WIN32
  GTEST_SKIP() << "folder links cannot be made here (Wine has none)";
#endif
  // A folder of the library reached only through a link is not taken.
  std::string real = put("elsewhere/lib/liboo2corelinux64.so");
  std::string sdkRoot = dir_ / "home/UE_5.3/Engine/Source/ThirdParty/Oodle";
  fs::create_directories(sdkRoot);
  fs::create_directory_symlink(fs::path(real).parent_path(), sdkRoot + "/linked");
  auto none = findLibrary(places());
  ASSERT_FALSE(none);
  // Folders are listed in search order whether or not they exist: of these six, only
  // ThirdParty/Oodle has been created.
  EXPECT_EQ(none.error().text(),
            "no Oodle library (liboo2core*.so*) found in " + (dir_ / "sdk/lib") + ", " +
                (dir_ / "home/.local/lib") + ", " + (dir_ / "usr/lib") + ", " +
                (dir_ / "home/UE_5.3/Engine/Source/Runtime/OodleDataCompression") + ", " + sdkRoot +
                ", " + (dir_ / "home/UE_5.3/Engine/Binaries/ThirdParty") + "; pick it by hand");

  // The link is still there, so the expected hit is the real file two folders down, not the one
  // behind the link.
  std::string deep = put("home/UE_5.3/Engine/Source/ThirdParty/Oodle/a/b/liboo2core.so");
  EXPECT_EQ(findLibrary(places()).value(), deep);

  // Without a home and a configured path only the system folders are looked in.
  auto bare = findLibrary({.systemDirs = {dir_ / "usr/lib"}});
  // The library under home still exists here, so a hit would mean that the search had used a home
  // it was not given.
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "no Oodle library (liboo2core*.so*) found in " +
                                     (dir_ / "usr/lib") + "; pick it by hand");
}

}  // namespace
}  // namespace oodle
