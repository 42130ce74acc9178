// Replicated property payloads: movement and unique net IDs.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "netstream/bytes.h"
#include "netstream/vectors.h"

namespace netstream {

inline constexpr int32_t EngRepMoveServerFrame = 25;
inline constexpr int32_t EngRepMoveOptionalAccel = 35;

inline constexpr uint8_t kUniqueIDIsEncoded = 1;
inline constexpr uint8_t kUniqueIDIsEmpty = 2;
inline constexpr uint8_t kUniqueIDTypeMask = 248;
inline constexpr uint8_t kTypeHashOther = 31;

struct RepMovement {
  Vec3 Location;
  Rotator Rotation;
  Vec3 LinearVelocity;
  bool RepPhysics = false;
  bool Valid = false;  // the reader had no error
};

// One movement sample kept by the decoder.
struct Sample {
  float TimeSeconds = 0;
  uint32_t ChIndex = 0;
  uint32_t ActorGUID = 0;
  Vec3 Location;
  Rotator Rotation;
  Vec3 Velocity;
};

// The decoder's movement samples in decoding order, kept in blocks of a fixed size: appending
// never moves what is kept and costs a fraction of a deque's (whose blocks hold five samples),
// and taking from the front gives each block back once it is used up.
class SampleLog {
 public:
  static constexpr size_t kBlockSize = 1024;  // 88 KiB: below the allocator's mapping threshold

  void push_back(const Sample& s) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize)
      blocks_.emplace_back().reserve(kBlockSize);
    blocks_.back().push_back(s);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Sample& operator[](size_t i) const {
    // Every block but the last is full; the first may be partly taken.
    i += first_;
    return blocks_[i / kBlockSize][i % kBlockSize];
  }
  const Sample& front() const { return blocks_.front()[first_]; }
  void pop_front() {
    --size_;
    if (++first_ == blocks_.front().size()) {
      blocks_.pop_front();
      first_ = 0;
    }
  }
  void shrink_to_fit() { blocks_.shrink_to_fit(); }
  template <class F>
  void forEach(F&& fn) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      for (size_t i = b == 0 ? first_ : 0; i < blocks_[b].size(); ++i) fn(blocks_[b][i]);
    }
  }

 private:
  std::deque<std::vector<Sample>> blocks_;
  size_t first_ = 0;  // samples already taken from the first block
  size_t size_ = 0;
};

RepMovement SerializeRepMovement(BitReader& r, int32_t engineNetworkVersion, bool shortRotation);
// The text form of a unique net ID: 32 hex digits for an encoded 16-byte account ID.
std::string SerializePropertyNetId(BitReader& r);

}  // namespace netstream
