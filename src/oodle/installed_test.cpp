/*
 * Writes manifests and fake DLLs below a temporary root, then checks which path findGameLibrary
 * returns or how its failure reads. Manifests, search places and expected results all take their
 * paths from native(), so exact string comparison works with either kind of separator. The last
 * test checks the manifests folder derived from ProgramData.
 */
#include "oodle/installed.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace oodle {
namespace {

namespace fs = std::filesystem;

// A fake launcher data folder and game installs below a temporary root.
class FindGameLibrary : public ::testing::Test {
 protected:
  // The system's own form of a path below the root, as the launcher writes it.
  std::string native(const std::string& rel) const {
    return core::utf8Of((core::pathOf(dir_.path()) / core::pathOf(rel)).make_preferred());
  }
  // The default content is only a token: the search matches names and does not open a DLL.
  std::string put(const std::string& rel, std::string_view data = "MZ") {
    std::string path = native(rel);
    fs::create_directories(core::pathOf(path).parent_path());
    EXPECT_TRUE(core::writeFileAtomic(path, data, 0644));
    return path;
  }
  void manifest(const std::string& name, const std::string& installRel) {
    core::Json m = core::Json::object();
    m["FormatVersion"] = 0;
    m["DisplayName"] = name;
    m["InstallLocation"] = native(installRel);
    // The name also becomes the file name, and so decides where this install comes in the search
    // order.
    put("Manifests/" + name + ".item", core::marshalJson(m, 4));
  }
  // The configured path stays empty, so that place is skipped unless a test sets it.
  GamePlaces places() const { return {.manifestsDir = native("Manifests")}; }
  testsupport::TempDir dir_{"oodle-game"};
};

TEST_F(FindGameLibrary, InstalledGamesAreFoundThroughTheLauncherManifests) {
  const std::string game = "Games/Fortnite/FortniteGame/Binaries/Win64/";
  struct Case {
    std::string name;
    std::vector<std::string> dlls;  // below the root
    std::string configured;         // below the root; empty: none
    std::string want;               // below the root
  };
  for (const auto& tc : std::vector<Case>{
           {"the game's binaries folder",
            {game + "oo2core_9_win64.dll"},
            "",
            game + "oo2core_9_win64.dll"},
           {"any letter case", {game + "OO2CORE_8_WIN64.DLL"}, "", game + "OO2CORE_8_WIN64.DLL"},
           {"beside the configured path first",
            {game + "oo2core_9_win64.dll", "Picked/oo2core_7_win64.dll"},
            "Picked/oo2core_gone_win64.dll",
            "Picked/oo2core_7_win64.dll"},
           {"this game before another game of the engine",
            {"Games/Another/AnotherGame/Binaries/Win64/oo2core_9_win64.dll",
             game + "oo2core_5_win64.dll"},
            "",
            game + "oo2core_5_win64.dll"},
           {"another game's when this one has none",
            {"Games/Another/AnotherGame/Binaries/Win64/oo2core_9_win64.dll",
             game + "oo2net_9_win64.dll"},
            "",
            "Games/Another/AnotherGame/Binaries/Win64/oo2core_9_win64.dll"},
           {"a non-ASCII install folder",
            {"Spiele Jürgen/Fortnite/FortniteGame/Binaries/Win64/oo2core_9_win64.dll"},
            "",
            "Spiele Jürgen/Fortnite/FortniteGame/Binaries/Win64/oo2core_9_win64.dll"},
       }) {
    SCOPED_TRACE(tc.name);
    // A DLL left in the FortniteGame folder would win in the later case that expects another
    // game's.
    fs::remove_all(core::pathOf(dir_.path()));
    fs::create_directories(core::pathOf(dir_.path()));
    // All three installs are listed in each case, even when their folders do not exist. Another
    // sorts before Fortnite, so oo2core_5_win64.dll can win its case only through the preference
    // for FortniteGame, not through manifest order.
    manifest("Another", "Games/Another");
    manifest("Fortnite", "Games/Fortnite");
    manifest("Jürgen's", "Spiele Jürgen/Fortnite");
    // This name sorts between Another and Fortnite, so a search that stopped at the broken file
    // would miss the Fortnite install.
    put("Manifests/Broken.item", "{not json");
    put("Manifests/NotAnItem.txt", "{\"InstallLocation\": \"elsewhere\"}");
    for (const auto& d : tc.dlls) put(d);
    GamePlaces p = places();
    // In the one case that sets this, the named file does not exist and its neighbour
    // oo2core_7_win64.dll is the expected hit.
    if (!tc.configured.empty()) p.configured = native(tc.configured);
    auto found = findGameLibrary(p);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, native(tc.want));
  }
}

TEST_F(FindGameLibrary, TheFailureSaysWhereItLooked) {
  // No launcher data at all.
  auto none = findGameLibrary(places());
  ASSERT_FALSE(none);
  // The Manifests folder does not exist yet, so no folder was tried and the reason follows "found"
  // directly.
  EXPECT_EQ(none.error().text(),
            "no Oodle library (oo2core_*_win64.dll) found; no installed game in the launcher's "
            "manifests in " +
                native("Manifests") + "; pick it by hand");
  EXPECT_EQ(findGameLibrary({}).error().text(),
            "no Oodle library (oo2core_*_win64.dll) found; no game manifests to look in; pick it "
            "by hand");

  // A game without the library.
  manifest("Fortnite", "Games/Fortnite");
  // The folder exists but stays empty. Now that an install is known, the failure no longer
  // mentions the manifests.
  fs::create_directories(core::pathOf(native("Games/Fortnite/FortniteGame/Binaries/Win64")));
  auto missing = findGameLibrary(
      {.configured = native("Picked/oo2core_9_win64.dll"), .manifestsDir = native("Manifests")});
  ASSERT_FALSE(missing);
  // FortniteGame is the install's only subfolder, so the pass over other projects adds nothing to
  // this list.
  EXPECT_EQ(missing.error().text(),
            "no Oodle library (oo2core_*_win64.dll) found in " + native("Picked") + ", " +
                native("Games/Fortnite/FortniteGame/Binaries/Win64") + "; pick it by hand");
}

TEST(LauncherManifests, BelowTheProgramData) {
  {
    // The block ends this override before the next one for the same variable begins.
    testsupport::ScopedEnv env("ProgramData", std::nullopt);
    EXPECT_EQ(launcherManifestsDir(), "");
  }
  testsupport::ScopedEnv env("ProgramData", "/data");
  // Compared as paths rather than strings, because the result has backslashes on Windows.
  EXPECT_EQ(fs::path(core::pathOf(launcherManifestsDir())),
            fs::path("/data") / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests");
}

}  // namespace
}  // namespace oodle
