/*
 * Checks the owner decoder and the choice of track against payloads built by netwriter. The first
 * test covers both record sizes, malformed payloads and the coordinate limit; the second covers
 * track length, ties and input without a usable blob. Blobs are made from a pointer and a size, so
 * the byte vectors behind them have to outlive their use.
 */
#include "netstream/owner.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

ExternalBlob blob(const std::vector<uint8_t>& data, uint32_t guid = 1, float time = 0) {
  return {time, guid, Bytes(data.data(), data.size())};
}

TEST(DecodeOwnerBlob, SizesAndLimits) {
  const Vec3 loc{-22500, -26800, 1746}, rot{-15.5, 111.2, 0}, vel{1, 2, -3};
  auto n1 = netwriter::ownerBlob(1, loc, rot, vel);
  // 8 + 4 * 1 + 78 bytes.
  ASSERT_EQ(n1.size(), 90u);
  auto got = DecodeOwnerBlob(blob(n1, 1, 7.5f));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TimeSeconds, 7.5f);
  EXPECT_EQ(got->Location, loc);
  EXPECT_EQ(got->Rotation, (Rotator{-15.5, 111.2, 0}));
  EXPECT_EQ(got->Velocity, vel);
  EXPECT_TRUE(got->HasVelocity);

  // The shorter record of newer builds: same location and rotation, no velocity.
  auto short1 = netwriter::ownerBlob(1, loc, rot, vel, kExternalShortRecordSize);
  ASSERT_EQ(short1.size(), 70u);
  auto s = DecodeOwnerBlob(blob(short1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Location, loc);
  EXPECT_EQ(s->Rotation.Yaw, 111.2);
  EXPECT_EQ(s->Velocity, Vec3{});
  EXPECT_FALSE(s->HasVelocity);

  // Three records give the first one only.
  auto n3 = netwriter::ownerBlob(3, loc, rot, vel);
  ASSERT_EQ(n3.size(), 8u + 12 + 234);
  EXPECT_EQ(DecodeOwnerBlob(blob(n3))->Location, loc);

  auto cut = n1;
  cut.pop_back();
  auto longer = n1;
  longer.push_back(0);
  auto n65 = netwriter::ownerBlob(65, loc, rot, vel);
  auto n0 = std::vector<uint8_t>(90, 0);
  // The sizes 89 and 91 miss the expected 90 by one byte each way. The payload of 65 records is
  // one over kMaxExternalRecords, the 90 zero bytes have a fitting size but a count of 0, and the
  // last payload ends after its count.
  for (const auto& bad : {cut, longer, n65, n0, std::vector<uint8_t>{1, 0, 0, 0}}) {
    EXPECT_FALSE(DecodeOwnerBlob(blob(bad))) << bad.size();
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Vec3 loc;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{{5'000'000, 0, 0}, true},
                                         {{0, -5'000'000, 0}, true},
                                         {{5'000'000.5, 0, 0}, false},
                                         {{0, 0, -5'000'000.5}, false},
                                         {{1, nan, 1}, false},
                                         {{inf, 1, 1}, false}}) {
    // Rotation and velocity are deliberately not finite: the accepted cases show that only the
    // location is checked. The limit itself is still accepted, and half a unit beyond it is not.
    auto b = netwriter::ownerBlob(1, c.loc, {nan, nan, nan}, {inf, inf, inf});
    EXPECT_EQ(bool(DecodeOwnerBlob(blob(b))), c.ok) << c.loc.X << " " << c.loc.Y << " " << c.loc.Z;
  }
}

TEST(OwnerTrack, LongestUsableSeriesWins) {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<ExternalBlob> blobs;
  auto add = [&](uint32_t guid, int count, bool usable) {
    for (int i = 0; i < count; ++i) {
      // X holds the sample's index, which lets the test see the order. Three bytes are too few
      // even for the record count.
      storage.push_back(usable ? netwriter::ownerBlob(1, {double(i), 0, 0}, {}, {})
                               : std::vector<uint8_t>{1, 2, 3});
    }
    for (int i = 0; i < count; ++i) {
      // Picks from the vectors just added: with 80 stored earlier and 120 new ones, i = 0 gives
      // index 200 - 120 = 80.
      const auto& d = storage[storage.size() - count + i];
      blobs.push_back({float(i), guid, Bytes(d.data(), d.size())});
    }
  };
  storage.reserve(1000);
  add(7, 80, true);
  add(5, 120, true);
  // GUID 3 has the most blobs, but none decode, so it must not beat the 120 samples of GUID 5.
  add(3, 300, false);
  OwnerTrackResult r = OwnerTrack(blobs);
  EXPECT_EQ(r.GUID, 5u);
  ASSERT_EQ(r.Samples.size(), 120u);
  EXPECT_EQ(r.Samples[119].Location.X, 119);  // input order kept

  // Equal counts: the lower GUID.
  blobs.clear();
  storage.clear();
  // The higher GUID goes in first, so a choice by arrival order would fail here.
  add(9, 10, true);
  add(4, 10, true);
  EXPECT_EQ(OwnerTrack(blobs).GUID, 4u);

  blobs.clear();
  storage.clear();
  add(3, 5, false);
  OwnerTrackResult none = OwnerTrack(blobs);
  // GUID 0 is the default of OwnerTrackResult, left in place because no blob created a track.
  EXPECT_EQ(none.GUID, 0u);
  EXPECT_TRUE(none.Samples.empty());
}

}  // namespace
}  // namespace netstream
