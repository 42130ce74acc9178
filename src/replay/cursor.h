// A bounds-checked little-endian reader over a byte buffer. A read past the end sets a sticky
// failure flag and yields zero values, so a layout can be read field by field and checked once.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace replay {

using Bytes = std::span<const uint8_t>;

inline Bytes asBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Cursor {
 public:
  explicit Cursor(Bytes buf, size_t pos = 0)
      : buf_(buf), pos_(pos > buf.size() ? buf.size() : pos) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return buf_.size() - pos_; }
  Bytes buffer() const { return buf_; }

  // The next n bytes, or an empty span (and the failure flag) when fewer remain.
  Bytes take(uint64_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return {};
    }
    Bytes out = buf_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  void skip(uint64_t n) { take(n); }

  uint8_t u8() { return get<uint8_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  int32_t i32() { return get<int32_t>(); }
  int64_t i64() { return get<int64_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  float f32() { return get<float>(); }
  double f64() { return get<double>(); }

  // An engine string: signed length L; L > 0 is 8-bit text cut at its first zero byte, L < 0 is
  // -L UTF-16LE code units cut at the first NUL. A length that does not fit fails the read.
  std::string fstring();

 private:
  template <class T>
  T get() {
    Bytes b = take(sizeof(T));
    T v{};
    if (!b.empty()) std::memcpy(&v, b.data(), sizeof(T));  // the project builds for little-endian
    return v;
  }

  Bytes buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD, the text ends at the first NUL.
std::string utf16ToUtf8(Bytes units);

}  // namespace replay
