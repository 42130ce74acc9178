// A bounds-checked little-endian cursor over a byte buffer, for the byte-aligned layouts (the
// replay file, its events, demo frames, export tables). A read past the end sets a sticky error
// and yields zero or empty values, so a layout can be read field by field and checked once.
// Views, not copies.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/error.h"
#include "wire/bytes.h"
#include "wire/fname.h"

namespace wire {

// "bytecursor: read past end of buffer"
const core::Error& ErrByteOverrun();

// Strings longer than this (in either direction) are refused: no engine string comes near it.
inline constexpr int32_t kMaxStringLength = 1 << 20;

class ByteCursor {
 public:
  explicit ByteCursor(Bytes b, size_t pos = 0) : b_(b), pos_(pos > b.size() ? b.size() : pos) {}

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return failed_ ? 0 : b_.size() - pos_; }
  bool AtEnd() const { return pos_ >= b_.size(); }
  const core::Error* Err() const { return failed_ ? &ErrByteOverrun() : nullptr; }
  bool Ok() const { return !failed_; }
  void fail() { failed_ = true; }
  Bytes Buffer() const { return b_; }

  uint8_t ReadUint8() {
    if (!has(1)) return 0;
    return b_[pos_++];
  }
  uint32_t ReadUint32() { return fixed<uint32_t>(); }
  uint64_t ReadUint64() { return fixed<uint64_t>(); }
  int32_t ReadInt32() { return int32_t(fixed<uint32_t>()); }
  int64_t ReadInt64() { return int64_t(fixed<uint64_t>()); }
  float ReadFloat32() { return std::bit_cast<float>(fixed<uint32_t>()); }
  double ReadFloat64() { return std::bit_cast<double>(fixed<uint64_t>()); }
  // The next n bytes as a view into the buffer (empty and the error set when fewer remain).
  Bytes take(uint64_t n) {
    if (!has(n)) return {};
    Bytes v = b_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return v;
  }
  bool Skip(uint64_t n) { return has(n) && (pos_ += size_t(n), true); }
  // The engine's packed integer: up to five groups of 7 value bits, each with a continue bit.
  uint32_t ReadIntPacked() {
    // One byte without a continue bit is by far the most common form (sizes, counts, GUIDs).
    if (!failed_ && pos_ < b_.size() && (b_[pos_] & 1) == 0) return uint32_t(b_[pos_++] >> 1);
    return readIntPackedLong();
  }
  // The engine's string: a signed length counting the terminator; positive is 8-bit text,
  // negative is -length UTF-16LE units. The text ends at its first NUL.
  std::string ReadFString();
  // The same into out, whose capacity is kept: for loops that read many strings and keep none.
  void ReadFStringInto(std::string& out);
  // A name: a flag byte, then a hard-coded name's index or a string and a number.
  FName ReadFName();

 private:
  uint32_t readIntPackedLong();
  bool has(uint64_t n) {
    if (failed_ || n > b_.size() - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  template <class T>
  T fixed() {
    if (!has(sizeof(T))) return 0;
    T v;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    pos_ += sizeof(T);
    return v;
  }

  Bytes b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace wire
