/*
 * Wraps OpenSSL's hashes and random source and adds hex and Base64 conversion. Byte strings travel
 * in std::string, so a digest is raw binary until hexEncode turns it into text. Failures of
 * decoding or of the random source come back as a Result.
 */
#include "core/crypto.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace core {

namespace {
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // EVP_Digest sets the real length, 32 bytes for SHA-256 and 64 for SHA-512; the buffer is sized
  // for the largest digest.
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string sha512(std::string_view data) {
  return digest(EVP_sha512(), data);
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a negative char would shift to a negative index. The byte
  // 0xAF gives 'a' and then 'f'.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

std::string base64Encode(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of six from the top: "Man" is 0x4D616E and
    // gives "TWFu".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One byte left over needs two characters and two pads ("M" gives "TQ=="); two bytes need three
  // characters and one pad.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // A table and four characters at a time: screenshots arrive as megabytes of Base64.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  size_t end = text.size();
  size_t pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  // Padding is optional, but when present it must complete a group of four.
  if (pads > 0 && (end + pads) % 4 != 0) return fail("illegal base64 data: bad padding");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](size_t i) -> int { return kValue[in[i]]; };
  // Two leftover characters yield one byte and three yield two, so 6 characters reserve 3 + 1 = 4
  // bytes.
  std::string out(end / 4 * 3 + (end % 4 > 1 ? end % 4 - 1 : 0), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= end; i += 4) {
    int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // Invalid characters map to -1, whose sign bit survives the OR, so one test covers all four.
    // The search below therefore stops within this group.
    if ((a | b | c | d) < 0) {
      for (size_t k = i;; ++k)
        if (at(k) < 0) return failf("illegal base64 data at input byte {}", k);
    }
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  for (size_t k = i; k < end; ++k)
    if (at(k) < 0) return failf("illegal base64 data at input byte {}", k);
  size_t rest = end - i;
  // A single character carries six bits, too few for a byte.
  if (rest == 1) return fail("illegal base64 data: bad length");
  if (rest >= 2) {
    uint32_t v = (static_cast<uint32_t>(at(i)) << 18) | (static_cast<uint32_t>(at(i + 1)) << 12) |
                 (rest == 3 ? static_cast<uint32_t>(at(i + 2)) << 6 : 0);
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes succeed without calling the generator.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("secure random source failed");
  return out;
}

// n counts bytes, so the text has 2 * n characters.
Result<std::string> randomHex(size_t n) {
  auto b = randomBytes(n);
  if (!b) return fail(b.error());
  return hexEncode(*b);
}

}  // namespace core
