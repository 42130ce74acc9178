// Throwaway Ed25519 key pairs for tests: made at run time, never stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class TestKey {
 public:
  static TestKey generate();
  const std::string& publicPem() const { return publicPem_; }
  // Pure Ed25519 over msg.
  std::string sign(std::string_view msg) const;
  // Ed25519ph of msg (empty when this OpenSSL lacks it).
  std::string signPh(std::string_view msg) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY with the private half
  std::string publicPem_;
};

}  // namespace testsupport
