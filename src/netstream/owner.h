// The recording player's own movement, carried in external data records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "netstream/frames.h"
#include "netstream/vectors.h"

namespace netstream {

inline constexpr size_t kExternalRecordSize = 78;
// Recordings of newer builds carry a shorter record: location and rotation, no velocity.
inline constexpr size_t kExternalShortRecordSize = 58;
inline constexpr size_t kExternalLocOffset = 0;
inline constexpr size_t kExternalRotOffset = 24;
inline constexpr size_t kExternalVelOffset = 54;
inline constexpr uint32_t kMaxExternalRecords = 64;
inline constexpr double kMaxOwnerCoordinate = 5'000'000;  // 50 km in engine units

struct OwnerSample {
  float TimeSeconds = 0;
  Vec3 Location;
  Rotator Rotation;
  Vec3 Velocity;
  bool HasVelocity = false;  // false for the short records, whose velocity is not recorded
};

// The first movement record of an owner payload; none when the payload is not one. Payloads of
// 8 + 4N + 78N bytes carry the velocity; payloads of 8 + 4N + 58N bytes (newer builds) do not,
// and give a zero velocity.
std::optional<OwnerSample> DecodeOwnerBlob(const ExternalBlob& blob);

struct OwnerTrackResult {
  uint32_t GUID = 0;
  std::vector<OwnerSample> Samples;  // in input order
};

// Collects decodable owner samples per GUID as blobs arrive, so that chunk buffers can be
// released as soon as they are read.
class OwnerTracker {
 public:
  void add(const ExternalBlob& blob);
  // The GUID with the most samples (the lower GUID on a tie); empty when nothing decoded.
  OwnerTrackResult result() const;
  const std::map<uint32_t, std::vector<OwnerSample>>& byGUID() const { return byGUID_; }

 private:
  std::map<uint32_t, std::vector<OwnerSample>> byGUID_;
};

OwnerTrackResult OwnerTrack(const std::vector<ExternalBlob>& blobs);

}  // namespace netstream
