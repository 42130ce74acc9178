// Digests, Base64 and secure random values (OpenSSL).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// Raw digest bytes.
std::string sha256(std::string_view data);
std::string sha512(std::string_view data);
// Lower-case hexadecimal of arbitrary bytes.
std::string hexEncode(std::string_view bytes);
std::string sha256Hex(std::string_view data);

// Standard alphabet with padding.
std::string base64Encode(std::string_view data);
// Accepts the standard alphabet with or without padding; fails on any other character.
Result<std::string> base64Decode(std::string_view text);

// n bytes from the operating system's secure random source.
Result<std::string> randomBytes(size_t n);
// 2n lower-case hexadecimal characters from n random bytes.
Result<std::string> randomHex(size_t n);

}  // namespace core
