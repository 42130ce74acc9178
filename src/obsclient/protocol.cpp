/*
 * Turns the text of obs-websocket messages into checked values and builds the outgoing ones,
 * without touching a connection or keeping state between calls. Incoming text goes through
 * parseMessage first, which checks the envelope; readHello or readResponse then takes the
 * resulting Message and checks the fields of its own kind. Malformed input comes back as a failed
 * Result with a short cause. For the other direction, authResponse answers the challenge found by
 * readHello, and encode wraps a payload in the same op/d envelope.
 */
#include "obsclient/protocol.h"

#include <fmt/format.h>

#include "core/crypto.h"

namespace obsclient {

core::Result<Message> parseMessage(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("not a json object");
  auto op = j->find("op");
  if (op == j->end() || !op->is_number_integer()) return core::fail("no message kind (op)");
  auto d = j->find("d");
  if (d == j->end() || !d->is_object()) return core::fail("no message data (d)");
  Message m;
  // Non-negative numbers parse as unsigned; very large ones must not wrap into a known kind.
  const bool small = op->is_number_unsigned()
                         ? op->get<uint64_t>() <= 1000
                         : op->get<int64_t>() >= 0 && op->get<int64_t>() <= 1000;
  // Both out-of-range sides collapse to -1, so one test refuses them before the narrowing to int;
  // 4294967303, for example, would otherwise become 7.
  const int64_t kind = small ? op->get<int64_t>() : -1;
  if (kind < 0) return core::fail("invalid message kind (op)");
  m.op = static_cast<int>(kind);
  m.d = std::move(*d);
  if (m.op == OpRequestResponse) {
    // The id is what ties an answer to its request, so an answer without one is refused here and
    // not handed on.
    m.requestId = core::jsonText(m.d, "requestId");
    if (m.requestId.empty()) return core::fail("request response without request id");
  }
  return m;
}

core::Result<Hello> readHello(const Message& m) {
  if (m.op != OpHello) return core::failf("expected hello (op 0), got op {}", m.op);
  Hello h;
  h.rpcVersion = core::jsonInt(m.d, "rpcVersion");
  if (h.rpcVersion < 1) return core::fail("hello without a supported rpc version");
  auto a = m.d.find("authentication");
  // A null authentication counts the same as an absent one: h.auth stays unset and the hello is
  // still accepted.
  if (a != m.d.end() && !a->is_null()) {
    if (!a->is_object()) return core::fail("hello: authentication is not an object");
    Hello::Auth auth{core::jsonText(*a, "challenge"), core::jsonText(*a, "salt")};
    if (auth.challenge.empty() || auth.salt.empty())
      return core::fail("hello: authentication without challenge or salt");
    h.auth = std::move(auth);
  }
  return h;
}

// Succeeds for a request that OBS refused as well: the failure is then in ok, code and comment, so
// callers must look at ok and can build the message with Response::error.
core::Result<Response> readResponse(const Message& m) {
  auto s = m.d.find("requestStatus");
  if (s == m.d.end() || !s->is_object()) return core::fail("response without request status");
  auto result = s->find("result");
  auto code = s->find("code");
  // The end() tests have to come before the type tests, and both before the get calls below, which
  // throw on a wrong type.
  if (result == s->end() || !result->is_boolean() || code == s->end() || !code->is_number_integer())
    return core::fail("response with a malformed request status");
  Response r;
  r.ok = result->get<bool>();
  // An unsigned code above INT64_MAX is clamped, since converting it would give a negative number:
  // 18446744073709551615 becomes 9223372036854775807, not -1.
  r.code = code->is_number_unsigned() && code->get<uint64_t>() > uint64_t{INT64_MAX}
               ? INT64_MAX
               : code->get<int64_t>();
  r.comment = core::jsonText(*s, "comment");
  auto data = m.d.find("responseData");
  if (data != m.d.end() && data->is_object()) r.data = *data;
  return r;
}

// With type GetSourceActive, code 600 and comment "gone" this gives "request GetSourceActive:
// ResourceNotFound (600): gone"; without a comment the text ends after the bracket.
core::Error Response::error(std::string_view type) const {
  return core::Error(fmt::format("request {}: {} ({}){}", type, statusName(code), code,
                                 comment.empty() ? "" : ": " + comment));
}

// The views point at string literals, so they stay valid indefinitely. An unlisted code is no
// error, and Response::error still prints its number.
std::string_view statusName(int64_t code) {
  switch (code) {
    case 0:
      return "Unknown";
    case 10:
      return "NoError";
    case 100:
      return "Success";
    case 203:
      return "MissingRequestType";
    case 204:
      return "UnknownRequestType";
    case 205:
      return "GenericError";
    case 206:
      return "UnsupportedRequestBatchExecutionType";
    case 207:
      return "NotReady";
    case 300:
      return "MissingRequestField";
    case 301:
      return "MissingRequestData";
    case 400:
      return "InvalidRequestField";
    case 401:
      return "InvalidRequestFieldType";
    case 402:
      return "RequestFieldOutOfRange";
    case 403:
      return "RequestFieldEmpty";
    case 404:
      return "TooManyRequestFields";
    case 500:
      return "OutputRunning";
    case 501:
      return "OutputNotRunning";
    case 502:
      return "OutputPaused";
    case 503:
      return "OutputNotPaused";
    case 504:
      return "OutputDisabled";
    case 505:
      return "StudioModeActive";
    case 506:
      return "StudioModeNotActive";
    case 600:
      return "ResourceNotFound";
    case 601:
      return "ResourceAlreadyExists";
    case 602:
      return "InvalidResourceType";
    case 603:
      return "NotEnoughResources";
    case 604:
      return "InvalidResourceState";
    case 605:
      return "InvalidInputKind";
    case 606:
      return "ResourceNotConfigurable";
    case 607:
      return "InvalidFilterKind";
    case 700:
      return "ResourceCreationFailed";
    case 701:
      return "ResourceActionFailed";
    case 702:
      return "RequestProcessingFailed";
    case 703:
      return "CannotAct";
    default:
      return "UnknownStatus";
  }
}

// The order of concatenation and the base64 step between the two hashes are fixed by the protocol:
// OBS computes the same string and compares, so any change makes identification fail.
std::string authResponse(std::string_view password, std::string_view salt,
                         std::string_view challenge) {
  std::string secret = core::base64Encode(core::sha256(std::string(password) + std::string(salt)));
  return core::base64Encode(core::sha256(secret + std::string(challenge)));
}

std::string encode(int op, const core::Json& d) {
  // Each element is a pair starting with a string, which makes the list a JSON object and not an
  // array.
  core::Json j = {{"op", op}, {"d", d}};
  return core::marshalJson(j, -1, false);
}

}  // namespace obsclient
