#include "netstream/owner.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace netstream {

namespace {

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = std::bit_cast<T>(std::byteswap(std::bit_cast<uint64_t>(v)));
  }
  return v;
}

uint32_t loadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::optional<OwnerSample> DecodeOwnerBlob(const ExternalBlob& blob) {
  const Bytes d = blob.Data;
  if (d.size() < 8) return std::nullopt;
  uint32_t n = loadU32(d.data());
  if (n == 0 || n > maxExternalRecords) return std::nullopt;
  const size_t head = 8 + 4 * size_t(n);
  bool withVelocity = d.size() == head + externalRecordSize * n;
  if (!withVelocity && d.size() != head + externalShortRecordSize * n) return std::nullopt;
  const uint8_t* rec = d.data() + head;
  auto vec = [&](size_t off) {
    return Vec3{load<double>(rec + off), load<double>(rec + off + 8), load<double>(rec + off + 16)};
  };
  OwnerSample s;
  s.TimeSeconds = blob.TimeSeconds;
  s.Location = vec(externalLocOffset);
  for (double c : {s.Location.X, s.Location.Y, s.Location.Z}) {
    if (!std::isfinite(c) || std::fabs(c) > maxOwnerCoordinate) return std::nullopt;
  }
  Vec3 rot = vec(externalRotOffset);
  s.Rotation = {rot.X, rot.Y, rot.Z};
  if (withVelocity) {
    s.Velocity = vec(externalVelOffset);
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
