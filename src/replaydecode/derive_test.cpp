#include "replaydecode/derive.h"

#include <cmath>

#include <gtest/gtest.h>

#include "replaydecode/decode.h"

namespace replaydecode {
namespace {

using fortnite::RouteSample;

// A drop from 60000 cm: falling samples every second, landing at t=landAt on height 1000, then
// walking on the ground.
std::vector<RouteSample> drop(double landAt = 10, double ground = 1000) {
  std::vector<RouteSample> r;
  for (int t = 0; t <= 40; ++t) {
    RouteSample s{static_cast<double>(t), 0, 0, ground, 0, 0};
    if (t < landAt) {
      s.Z = 60000 - (60000 - ground) * t / landAt;
      s.VZ = -(60000 - ground) / landAt;
    }
    r.push_back(s);
  }
  return r;
}

TEST(Landing, FindsTheFirstGroundedSample) {
  auto r = drop();
  auto i = landing(r);
  ASSERT_TRUE(i);
  EXPECT_EQ(r[*i].T, 10);

  struct Case {
    const char* name;
    std::vector<RouteSample> route;
    std::optional<double> landT;
  } cases[] = {
      {"three samples", {{0, 0, 0, 20000}, {1, 0, 0, 0}, {5, 0, 0, 0}}, std::nullopt},
      {"exactly four samples", {{0, 0, 0, 20000}, {1, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}}, 1},
      {"heights span under 10000",
       {{0, 0, 0, 9999}, {1, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}},
       std::nullopt},
      {"not grounded for 3 s before the route ends",
       {{0, 0, 0, 20000}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3.9, 0, 0, 0}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = landing(c.route);
    ASSERT_EQ(got.has_value(), c.landT.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(c.route[*got].T, *c.landT) << c.name;
    }
  }
}

TEST(Landing, RejectsRoofsAndFallingAgain) {
  // Touches a roof at 10 s (height 12000), stays 5 s, then drops 5000 to the ground at 20 s.
  std::vector<RouteSample> roof;
  for (int t = 0; t <= 60; ++t) {
    double z = 6000, vz = 0;
    if (t < 10) {
      z = 60000 - 4800.0 * t;
      vz = -4800;
    } else if (t < 16) {
      z = 12000;
    } else if (t < 20) {
      z = 12000 - 1500.0 * (t - 15);
      vz = -1500;
    }
    roof.push_back({static_cast<double>(t), 0, 0, z, 0, vz});
  }
  // Ceiling: 6000 + 0.25 * 54000 = 19500, so the roof is low enough to be tried.
  auto i = landing(roof);
  ASSERT_TRUE(i);
  EXPECT_EQ(roof[*i].T, 20) << "the roof at 12000 fell 6000 further within 40 s";

  // A candidate still falling fast is skipped; a fall interrupts the grounded wait.
  auto r = drop();
  r[12].VZ = -500;
  auto j = landing(r);
  ASSERT_TRUE(j);
  EXPECT_EQ(r[*j].T, 13);

  // Climbing more than 2000 above the landing ends the check with acceptance.
  auto climb = drop();
  for (size_t k = 15; k < climb.size(); ++k) climb[k].Z = 4000;
  auto c = landing(climb);
  ASSERT_TRUE(c);
  EXPECT_EQ(climb[*c].T, 10);
}

TEST(DetectMode, PeakThenLobby) {
  struct Case {
    std::vector<double> heights;
    int lobby;
    std::string mode;
  } cases[] = {
      {{100, 50000}, 0, "battle_royale"},
      {{100, 49999}, 100, "blitz"},
      {{}, 100, "battle_royale"},
      {{}, 60, "battle_royale"},
      {{}, 59, "blitz"},
      {{}, 0, ""},
      {{}, -3, ""},
      {{-50, 0}, 100, "battle_royale"},  // no sample above 0: the lobby decides
  };
  for (const auto& c : cases) {
    std::vector<RouteSample> r;
    for (double z : c.heights) r.push_back({0, 0, 0, z});
    EXPECT_EQ(detectMode(r, c.lobby), c.mode);
  }
}

TEST(ReplayIDFromPath, Forms) {
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"/home/p/FortniteDemos/UnsavedReplay-2023.06.09-21.17.28.replay",
       "UnsavedReplay-2023.06.09-21.17.28"},
      {R"(C:\Users\p\AppData\Local\FortniteGame\Saved\Demos\Match.replay)", "Match"},
      {"dir/Match.REPLAY", "Match.REPLAY"},
      {".replay", ""},
      {"plain", "plain"},
      {"a/b.replay.replay", "b.replay"},
      {"trailing/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replayIDFromPath(c.path), c.id) << c.path;
}

TEST(ConvertElim, IdsAndPositions) {
  replay::PlayerElim e;
  e.TimeMS = 5;
  e.Victim.Hex = "aa";
  e.Killer.Hex = "bb";
  e.GunType = 0;
  e.VictimPos = {1, 2, 3};
  e.KillerPos = {0, 0, 0};
  auto out = convertElim(e);
  EXPECT_EQ(out.Killer, "bb");
  EXPECT_EQ(out.Weapon, 0);
  ASSERT_TRUE(out.VictimPos);
  EXPECT_EQ(out.VictimPos->Z, 3);
  EXPECT_FALSE(out.KillerPos);

  e.NoKiller = true;
  EXPECT_EQ(convertElim(e).Killer, "");
  e.NoKiller = false;
  e.Killer.Hex = "";
  e.Killer.Name = "Bot";
  EXPECT_EQ(convertElim(e).Killer, "Bot");
  // A position that is not a number cannot be written as JSON and is not a usable position.
  e.VictimPos.X = std::nan("");
  EXPECT_FALSE(convertElim(e).VictimPos);
}

TEST(CollectPlayers, DistinctSorted) {
  std::vector<fortnite::Elim> elims(3);
  elims[0].Killer = "cc";
  elims[0].Victim = "aa";
  elims[1].Victim = "";
  elims[2].Killer = "aa";
  elims[2].Victim = "Bb";
  auto p = collectPlayers(elims);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].AccountID, "Bb");
  EXPECT_EQ(p[1].AccountID, "aa");
  EXPECT_EQ(p[2].AccountID, "cc");
  EXPECT_EQ(p[2].NameSource, "unknown");
}

}  // namespace
}  // namespace replaydecode
