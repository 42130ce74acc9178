// AES-ECB decryption of event and replay-data payloads under the key of the replay's header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "wire/bytes.h"

namespace replay {

using wire::Bytes;

// Decrypts every 16-byte block of payload independently. The key (16, 24 or 32 bytes) comes from
// the replay itself and must never be logged or shown; errors never contain it.
core::Result<std::vector<uint8_t>> DecryptECB(Bytes payload, Bytes key);
// The same into out, which holds exactly payload.size() bytes (a buffer the caller reuses).
core::Status DecryptECBInto(Bytes payload, Bytes key, std::span<uint8_t> out);

// Drops PKCS#7-style padding when it is well formed (last byte p in 1..16, the last p bytes all
// p); otherwise the plaintext is used whole.
Bytes stripPKCS7(Bytes plain);

}  // namespace replay
