// The update-signing public key built into the application. Releases are signed with the
// matching private key, which never enters this repository.
#pragma once

#include <string_view>

namespace updater {

inline constexpr std::string_view kUpdatePublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA0PsWigdH0fNJ4czr4G/leUQQxWKKkC2TcKc0q3hxb50=\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace updater
