/*
 * Extracts the recording player's movement from external data blobs and picks the GUID with the
 * longest track. DecodeOwnerBlob recognises a payload purely by its record count and exact size;
 * OwnerTracker files the decoded samples by GUID, and OwnerTrack runs both over a complete list.
 */
#include "netstream/owner.h"

#include <cmath>

namespace netstream {

std::optional<OwnerSample> DecodeOwnerBlob(const ExternalBlob& blob) {
  const Bytes d = blob.Data;
  ByteCursor head(d);
  const uint32_t n = head.ReadUint32();
  if (!head.Ok() || d.size() < 8 || n == 0 || n > kMaxExternalRecords) return std::nullopt;
  const size_t headSize = 8 + 4 * size_t(n);
  // One record makes 12 + 78 = 90 bytes with velocity or 12 + 58 = 70 without. As n is not 0, the
  // two sizes cannot coincide.
  bool withVelocity = d.size() == headSize + kExternalRecordSize * n;
  if (!withVelocity && d.size() != headSize + kExternalShortRecordSize * n) return std::nullopt;
  auto vec = [&](size_t off) {
    ByteCursor c(d, headSize + off);
    // Braces guarantee left-to-right evaluation, so the reads fill X, Y, Z in order.
    return Vec3{c.ReadFloat64(), c.ReadFloat64(), c.ReadFloat64()};
  };
  OwnerSample s;
  s.TimeSeconds = blob.TimeSeconds;
  s.Location = vec(kExternalLocOffset);
  for (double c : {s.Location.X, s.Location.Y, s.Location.Z}) {
    // NaN would pass the magnitude comparison, hence isfinite.
    if (!std::isfinite(c) || std::fabs(c) > kMaxOwnerCoordinate) return std::nullopt;
  }
  Vec3 rot = vec(kExternalRotOffset);
  s.Rotation = {rot.X, rot.Y, rot.Z};
  if (withVelocity) {
    s.Velocity = vec(kExternalVelOffset);
    s.HasVelocity = true;
  }
  return s;
}

void OwnerTracker::add(const ExternalBlob& blob) {
  if (auto s = DecodeOwnerBlob(blob)) byGUID_[blob.GUID].push_back(*s);
}

OwnerTrackResult OwnerTracker::result() const {
  OwnerTrackResult best;
  for (const auto& [guid, samples] : byGUID_) {
    // Ascending GUID order, so only a strictly longer track replaces the current choice.
    if (samples.size() > best.Samples.size()) best = {guid, samples};
  }
  return best;
}

OwnerTrackResult OwnerTrack(const std::vector<ExternalBlob>& blobs) {
  OwnerTracker t;
  for (const ExternalBlob& b : blobs) t.add(b);
  return t.result();
}

}  // namespace netstream
