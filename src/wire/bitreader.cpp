#include "wire/bitreader.h"

namespace wire {

const core::Error& ErrOverrun() {
  static const core::Error e = core::sentinel("bitreader: read past end of buffer");
  return e;
}

void BitReader::copyBits(uint8_t* dst, uint64_t n) {
  size_t whole = n >> 3;
  if (whole == 0) {
    // nothing but the partial byte below
  } else if ((pos_ & 7) == 0) {
    std::memcpy(dst, buf_.data() + (pos_ >> 3), whole);
  } else {
    size_t p = pos_;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Seven bytes from each window, stored as one word: its eighth byte is written again by
      // the next store, so this stops while that byte still lies before the last one.
      for (; i + 8 <= whole; i += 7, p += 56) {
        const uint64_t w = window(p);
        std::memcpy(dst + i, &w, 8);
      }
    }
    for (; i + 7 <= whole; i += 7, p += 56) {
      uint64_t w = window(p);
      for (int k = 0; k < 7; ++k) dst[i + k] = uint8_t(w >> (8 * k));
    }
    for (; i < whole; ++i, p += 8) dst[i] = uint8_t(window(p));
  }
  if (uint64_t rest = n & 7) dst[whole] = uint8_t(window(pos_ + whole * 8) & lowMask(rest));
  pos_ += n;
}

std::vector<uint8_t> BitReader::ReadBits(uint64_t n) {
  std::vector<uint8_t> out;
  ReadBitsInto(n, out);
  return out;
}

bool BitReader::ReadBitsInto(uint64_t n, std::vector<uint8_t>& out) {
  // The length is checked against the remaining bits before anything is allocated.
  if (!CanRead(n)) {
    fail();
    return false;
  }
  size_t at = out.size();
  out.resize(at + size_t((n + 7) >> 3));
  copyBits(out.data() + at, n);
  return true;
}

std::vector<uint8_t> BitReader::ReadBytes(uint64_t n) {
  // Keeps n * 8 below from overflowing 64 bits.
  if (n > (uint64_t(1) << 60)) {
    fail();
    return {};
  }
  return ReadBits(n * 8);
}

std::string BitReader::ReadFString() {
  std::string out;
  ReadFStringInto(out);
  return out;
}

void BitReader::ReadFStringInto(std::string& out) {
  out.clear();
  int64_t len = ReadInt32();
  if (len == 0 || !Ok()) return;
  const uint64_t bytes = len > 0 ? uint64_t(len) : uint64_t(-len) * 2;
  if (!CanRead(bytes * 8)) {
    fail();
    return;
  }
  if (len > 0) {
    out.resize(size_t(bytes));
    copyBits(reinterpret_cast<uint8_t*>(out.data()), bytes * 8);
    out.resize(untilNul(asBytes(out)).size());
    return;
  }
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  copyBits(raw.data(), bytes * 8);
  out.reserve(raw.size() / 2);
  appendUtf16(out, raw);
}

FName BitReader::ReadFName() {
  FName n;
  n.Hardcoded = ReadBit();
  if (n.Hardcoded) {
    n.Index = ReadIntPacked();
    return n;
  }
  n.Text = ReadFString();
  n.Number = ReadUint32();
  return n;
}

}  // namespace wire
