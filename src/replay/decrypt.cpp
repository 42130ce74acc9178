/*
 * Decrypts AES-ECB payloads through OpenSSL's EVP interface. DecryptECB allocates a buffer of the
 * payload's size and hands it to DecryptECBInto, which does the checks and the work. Padding stays
 * in the output until a caller runs stripPKCS7 on it.
 */
#include "replay/decrypt.h"

#include <memory>

#include <openssl/evp.h>

namespace replay {

core::Result<std::vector<uint8_t>> DecryptECB(Bytes payload, Bytes key) {
  std::vector<uint8_t> out(payload.size());
  if (auto st = DecryptECBInto(payload, key, out); !st) return core::fail(st.error());
  return out;
}

core::Status DecryptECBInto(Bytes payload, Bytes key, std::span<uint8_t> out) {
  if (key.empty()) return core::fail("no encryption key");
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_ecb();
      break;
    case 24:
      cipher = EVP_aes_192_ecb();
      break;
    case 32:
      cipher = EVP_aes_256_ecb();
      break;
    default:
      return core::failf("invalid aes key size {}", key.size());
  }
  if (payload.size() % 16 != 0) return core::fail("payload not a multiple of the AES block size");
  if (out.size() != payload.size()) return core::fail("aes: output size differs from the input");
  // Comes after the key checks, so an empty payload with a bad key still fails.
  if (payload.empty()) return {};

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1)
    return core::fail("aes: cannot set up the cipher");
  // With padding on, EVP would hold back the last block and got would fall short of n.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // EVP takes int lengths; feed large payloads in pieces.
  constexpr size_t step = size_t{1} << 30;
  // The step is a multiple of 16, so every piece is made of whole blocks.
  size_t done = 0;
  while (done < payload.size()) {
    size_t n = std::min(step, payload.size() - done);
    int got = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &got, payload.data() + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(got) != n)
      return core::fail("aes: decryption failed");
    done += n;
  }
  return {};
}

// Sixteen bytes ending in 04 04 04 04 give the first 12; ending in 03 04 they come back whole. The
// result is a view into plain's bytes, not a copy.
Bytes stripPKCS7(Bytes plain) {
  if (plain.empty()) return plain;
  uint8_t p = plain.back();
  // Comparing the size with p here keeps the subtraction below from wrapping.
  if (p < 1 || p > 16 || plain.size() < p) return plain;
  for (size_t i = plain.size() - p; i < plain.size(); ++i)
    if (plain[i] != p) return plain;
  return plain.first(plain.size() - p);
}

}  // namespace replay
