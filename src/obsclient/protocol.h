// The obs-websocket v5 messages the client speaks: reading what OBS sends (without exceptions,
// whatever arrives) and writing what the client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace obsclient {

// Message kinds ("op").
inline constexpr int OpHello = 0;
inline constexpr int OpIdentify = 1;
inline constexpr int OpIdentified = 2;
inline constexpr int OpEvent = 5;
inline constexpr int OpRequest = 6;
inline constexpr int OpRequestResponse = 7;

// Request status codes the client decides on.
inline constexpr int StatusSuccess = 100;
inline constexpr int StatusUnknownRequestType = 204;
inline constexpr int StatusInvalidFilterKind = 607;

// Close code OBS uses when the identification's authentication is wrong or missing.
inline constexpr int CloseAuthenticationFailed = 4009;

// One message from OBS: its kind, its data object and, for request responses, the request id.
struct Message {
  int op = -1;
  core::Json d;
  std::string requestId;
};

// Fails on anything but a JSON object with an integer "op" and an object "d".
core::Result<Message> parseMessage(std::string_view text);

struct Hello {
  int64_t rpcVersion = 0;
  struct Auth {
    std::string challenge;
    std::string salt;
  };
  std::optional<Auth> auth;  // present when OBS asks for a password
};
core::Result<Hello> readHello(const Message& m);

// The answer to one request.
struct Response {
  bool ok = false;
  int64_t code = 0;
  std::string comment;
  core::Json data = core::Json::object();  // responseData; an empty object when absent
  // "request <type>: <status name> (<code>)[: <comment>]".
  core::Error error(std::string_view type) const;
};
core::Result<Response> readResponse(const Message& m);

// OBS's name of a request status code ("ResourceNotFound"), or "UnknownStatus".
std::string_view statusName(int64_t code);

// The identification's answer to the password challenge:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string authResponse(std::string_view password, std::string_view salt,
                         std::string_view challenge);

// {"op": op, "d": d} as compact JSON; invalid UTF-8 in texts becomes U+FFFD.
std::string encode(int op, const core::Json& d);

}  // namespace obsclient
