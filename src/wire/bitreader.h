// Bit reader over the engine's bit-packed network serialization.
//
// Bit p of the stream is bit (p mod 8) of byte p / 8, least significant first; multi-bit values
// are assembled least significant bit first. The error is sticky: the first read that needs more
// bits than remain sets it, consumes nothing, and every later read returns zero or empty.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "wire/bytes.h"
#include "wire/fname.h"

namespace wire {

// "bitreader: read past end of buffer"
const core::Error& ErrOverrun();

class BitReader {
 public:
  BitReader() = default;
  // Every bit of the buffer is readable.
  explicit BitReader(Bytes buf) : buf_(buf), lastBit_(buf.size() * 8), end_(lastBit_) {}
  // Only the first bitCount bits (at most all of the buffer) are readable.
  BitReader(Bytes buf, size_t bitCount)
      : buf_(buf), lastBit_(std::min(buf.size() * 8, bitCount)), end_(lastBit_) {}
  // Bits [startBit, startBit + bitCount) of the buffer, counted from 0 like a reader of its own.
  BitReader(Bytes buf, size_t startBit, size_t bitCount)
      : buf_(buf),
        base_(std::min(buf.size() * 8, startBit)),
        pos_(base_),
        lastBit_(base_ + std::min(buf.size() * 8 - base_, bitCount)),
        end_(lastBit_) {}

  // The engine network version of the stream, for decoders whose layout depends on it.
  int32_t EngineNetworkVersion = 0;

  // Positions count from the reader's first bit (a sub-reader starts at 0 too).
  size_t Pos() const { return pos_ - base_; }
  size_t LastBit() const { return lastBit_ - base_; }
  size_t Remaining() const { return pos_ < lastBit_ ? lastBit_ - pos_ : 0; }
  bool AtEnd() const { return pos_ >= lastBit_; }
  bool CanRead(uint64_t n) const { return n <= end_ - pos_; }
  // nullptr, or ErrOverrun() once a read ran out.
  const core::Error* Err() const { return failed_ ? &ErrOverrun() : nullptr; }
  bool Ok() const { return !failed_; }
  void fail() {
    failed_ = true;
    end_ = pos_;
  }
  Bytes Buffer() const { return buf_; }

  bool ReadBit() {
    if (pos_ >= end_) {
      fail();
      return false;
    }
    bool b = (buf_[pos_ >> 3] >> (pos_ & 7)) & 1;
    ++pos_;
    return b;
  }
  // n bits; bits beyond the 32nd are consumed and dropped.
  uint32_t ReadBitsToUint32(uint64_t n) {
    if (!CanRead(n)) {
      fail();
      return 0;
    }
    uint32_t v = n == 0 ? 0 : uint32_t(window(pos_) & lowMask(n < 32 ? n : 32));
    pos_ += n;
    return v;
  }
  // n ≤ 64 bits as one value.
  uint64_t ReadBitsToUint64(unsigned n) {
    if (n > 64 || !CanRead(n)) {
      fail();
      return 0;
    }
    uint64_t v;
    if (n <= 56) {
      v = window(pos_) & lowMask(n);
    } else {
      v = (window(pos_) & lowMask(32)) | (window(pos_ + 32) & lowMask(n - 32)) << 32;
    }
    pos_ += n;
    return v;
  }
  uint8_t ReadUint8() { return uint8_t(ReadBitsToUint32(8)); }
  uint16_t ReadUint16() { return uint16_t(ReadBitsToUint32(16)); }
  uint32_t ReadUint32() { return ReadBitsToUint32(32); }
  int32_t ReadInt32() { return int32_t(ReadBitsToUint32(32)); }
  uint64_t ReadUint64() { return ReadBitsToUint64(64); }
  float ReadFloat32() { return std::bit_cast<float>(ReadUint32()); }
  double ReadFloat64() { return std::bit_cast<double>(ReadUint64()); }
  // n bits into ⌈n/8⌉ bytes, bit i of the run at bit (i mod 8) of byte i/8, high bits of the
  // last byte zero.
  std::vector<uint8_t> ReadBits(uint64_t n);
  // Like ReadBits, appending to out (no allocation when out has room).
  bool ReadBitsInto(uint64_t n, std::vector<uint8_t>& out);
  std::vector<uint8_t> ReadBytes(uint64_t n);
  // Moves past n bits (sets the error when fewer remain).
  bool SkipBits(uint64_t n) {
    if (!CanRead(n)) {
      fail();
      return false;
    }
    pos_ += n;
    return true;
  }
  // A reader over the next n bits of the same buffer (no copy), which this reader moves past;
  // an empty, failed reader when fewer remain.
  BitReader sub(uint64_t n) {
    BitReader s;
    if (!CanRead(n)) {
      fail();
      s.failed_ = true;
      return s;
    }
    s.buf_ = buf_;
    s.base_ = s.pos_ = pos_;
    s.lastBit_ = s.end_ = pos_ + size_t(n);
    s.EngineNetworkVersion = EngineNetworkVersion;
    pos_ += size_t(n);
    return s;
  }
  // The next bits as one word, least significant first, without consuming them: at least 57 are
  // the stream's, zero past the buffer. Bits past LastBit() may be set, so a caller that decodes
  // a run of small fields from it checks the total it used against Remaining() before SkipBits.
  uint64_t Peek() const { return window(pos_); }
  // The engine's packed integer decoded from a peeked word (see ReadIntPacked); returns the bits
  // it takes, 8 to 40.
  static unsigned intPackedFrom(uint64_t w, uint32_t& value) {
    value = 0;
    for (unsigned group = 0; group < 5; ++group) {
      uint32_t b = uint32_t(w >> (8 * group)) & 0xFF;
      value |= (b >> 1) << (7 * group);
      if ((b & 1) == 0) return 8 * (group + 1);
    }
    return 40;
  }
  // The engine's bounded integer: a value below max in as few bits as its magnitude allows.
  uint32_t ReadSerializedInt(uint32_t max) {
    // Below a power of two 2^k the encoding is exactly k plain bits.
    if (std::has_single_bit(max)) return ReadBitsToUint32(unsigned(std::countr_zero(max)));
    // At most 32 bits, all inside one window.
    const uint64_t w = window(pos_);
    const size_t avail = end_ - pos_;
    uint64_t value = 0;
    unsigned used = 0;
    for (uint64_t mask = 1; value + mask < max; mask <<= 1, ++used) {
      if (used >= avail) {
        fail();
        return 0;
      }
      if ((w >> used) & 1) value += mask;
    }
    pos_ += used;
    return uint32_t(value);
  }
  // The engine's packed integer: up to five groups of 7 value bits and a continue bit.
  uint32_t ReadIntPacked() {
    const uint64_t w = window(pos_);
    const size_t avail = end_ - pos_;
    uint32_t value = 0;
    for (unsigned group = 0; group < 5; ++group) {
      if (avail < 8 * (group + 1)) {
        fail();
        return 0;
      }
      uint32_t b = uint32_t(w >> (8 * group)) & 0xFF;
      value |= (b >> 1) << (7 * group);
      if ((b & 1) == 0) {
        pos_ += 8 * (group + 1);
        return value;
      }
    }
    pos_ += 40;
    return value;
  }
  // The engine's string: a signed length counting the terminator; positive is 8-bit text,
  // negative is -length UTF-16LE units. The text ends at its first NUL.
  std::string ReadFString();
  // The same into out, whose capacity is kept: for loops that read many strings and keep none.
  void ReadFStringInto(std::string& out);
  // A name: a flag bit, then a hard-coded name's index or a string and a number.
  FName ReadFName();

 private:
  static uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }
  static uint64_t lowMask(uint64_t n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }
  // At least 57 valid bits starting at bit p (zero past the buffer's end).
  uint64_t window(size_t p) const {
    const size_t byte = p >> 3;
    const size_t size = buf_.size();
    uint64_t w = 0;
    if (byte + 8 <= size) {
      w = load64(buf_.data() + byte);
    } else if (size >= 8) {
      // Near the end (payloads mostly are, packets being short): the buffer's last eight bytes,
      // shifted so that byte `byte` comes first and zeros follow the end.
      w = byte < size ? load64(buf_.data() + size - 8) >> (8 * (byte + 8 - size)) : 0;
    } else {
      for (size_t i = 0; byte + i < size; ++i) w |= uint64_t(buf_[byte + i]) << (8 * i);
    }
    return w >> (p & 7);
  }
  void copyBits(uint8_t* dst, uint64_t n);

  Bytes buf_;
  size_t base_ = 0;  // first bit of a sub-reader
  size_t pos_ = 0;
  size_t lastBit_ = 0;
  size_t end_ = 0;  // lastBit_, or pos_ once the reader failed
  bool failed_ = false;
};

}  // namespace wire
