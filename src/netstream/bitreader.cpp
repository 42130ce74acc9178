/*
 * Copies runs of bits out of the buffer as bytes and strings, from any bit position. The public
 * reads check the length first and set the error when it does not fit; copyBits then copies and
 * advances without checking.
 */
#include "netstream/bitreader.h"

namespace netstream {

const core::Error& ErrOverrun() {
  static const core::Error e = core::sentinel("bitreader: read past end of buffer");
  return e;
}

void Reader::copyBits(uint8_t* dst, uint64_t n) {
  size_t whole = n >> 3;
  if (whole == 0) {
    // nothing but the partial byte below
  } else if ((pos_ & 7) == 0) {
    std::memcpy(dst, buf_.data() + (pos_ >> 3), whole);
  } else {
    size_t p = pos_;
    size_t i = 0;
    // A 64-bit word shifted by up to 7 bits still holds 57, enough for seven whole bytes per step.
    for (; i + 7 <= whole; i += 7, p += 56) {
      uint64_t w = window(p);
      for (int k = 0; k < 7; ++k) dst[i + k] = uint8_t(w >> (8 * k));
    }
    for (; i < whole; ++i, p += 8) dst[i] = uint8_t(window(p));
  }
  if (uint64_t rest = n & 7) dst[whole] = uint8_t(window(pos_ + whole * 8) & lowMask(rest));
  pos_ += n;
}

std::vector<uint8_t> Reader::ReadBits(uint64_t n) {
  std::vector<uint8_t> out;
  ReadBitsInto(n, out);
  return out;
}

bool Reader::ReadBitsInto(uint64_t n, std::vector<uint8_t>& out) {
  // The length is checked against the remaining bits before anything is allocated.
  if (!CanRead(n)) {
    fail();
    return false;
  }
  // Appends after whatever out already holds.
  size_t at = out.size();
  out.resize(at + size_t((n + 7) >> 3));
  copyBits(out.data() + at, n);
  return true;
}

std::vector<uint8_t> Reader::ReadBytes(uint64_t n) {
  // Keeps n * 8 below from wrapping around 64 bits.
  if (n > (uint64_t(1) << 60)) {
    fail();
    return {};
  }
  return ReadBits(n * 8);
}

std::string Reader::ReadFString() {
  // Held in 64 bits so that negating -2147483648 below cannot overflow.
  int64_t len = ReadInt32();
  std::string out;
  if (len == 0 || !Ok()) return out;
  if (len > 0) {
    if (!CanRead(uint64_t(len) * 8)) {
      fail();
      return out;
    }
    out.resize(size_t(len));
    copyBits(reinterpret_cast<uint8_t*>(out.data()), uint64_t(len) * 8);
    // The length counts a terminator, dropped here; length 1 gives an empty string.
    out.pop_back();
    return out;
  }
  uint64_t units = uint64_t(-len);
  if (!CanRead(units * 16)) {
    fail();
    return out;
  }
  std::vector<uint8_t> raw(size_t(units * 2));
  copyBits(raw.data(), units * 16);
  out.reserve(size_t(units - 1));
  appendUtf16Units(out, raw.data(), size_t(units - 1));
  return out;
}

}  // namespace netstream
