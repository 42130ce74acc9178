// Byte reader for the byte-aligned demo frame level (frame headers, export tables, external
// data). Little-endian values; sticky error like the bit reader; views, not copies.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/error.h"
#include "netstream/bytes.h"

namespace netstream {

// "netstream: read past end of buffer"
const core::Error& errByteOverrun();

// Strings longer than this (in either direction) are refused by the byte reader.
inline constexpr int32_t maxByteStringLength = 1 << 20;

class byteReader {
 public:
  explicit byteReader(Bytes b) : b_(b) {}

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return failed_ ? 0 : b_.size() - pos_; }
  bool AtEnd() const { return pos_ >= b_.size(); }
  const core::Error* Err() const { return failed_ ? &errByteOverrun() : nullptr; }
  bool Ok() const { return !failed_; }
  void fail() { failed_ = true; }

  uint8_t ReadUint8() {
    if (!has(1)) return 0;
    return b_[pos_++];
  }
  uint32_t ReadUint32() { return fixed<uint32_t>(); }
  uint64_t ReadUint64() { return fixed<uint64_t>(); }
  int32_t ReadInt32() { return int32_t(fixed<uint32_t>()); }
  int64_t ReadInt64() { return int64_t(fixed<uint64_t>()); }
  float ReadFloat32() { return std::bit_cast<float>(fixed<uint32_t>()); }
  // The next n bytes as a view into the buffer (empty and the error set when fewer remain).
  Bytes take(uint64_t n) {
    if (!has(n)) return {};
    Bytes v = b_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return v;
  }
  Bytes ReadBytes(uint64_t n) { return take(n); }
  bool Skip(uint64_t n) { return !take(n).empty() || (n == 0 && Ok()); }
  uint32_t ReadIntPacked() {
    // One byte without a continue bit is by far the most common form (sizes, counts, GUIDs).
    if (!failed_ && pos_ < b_.size() && (b_[pos_] & 1) == 0) return uint32_t(b_[pos_++] >> 1);
    return readIntPackedLong();
  }
  std::string ReadFString();
  // A name: "$<index>" for a hard-coded engine name, otherwise the stored string.
  std::string ReadFName();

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

// "$<index>", the text of a hard-coded engine name.
std::string hardcodedName(uint32_t index);

}  // namespace netstream
