// The frame every request to the service's server shares: the base URL, hook URLs with the
// tracker token as a path segment, JSON bodies, status 200 as the only success, per-request time
// limits, bounded reads, and credentials masked in every error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace serverapi {

using namespace std::chrono_literals;

// Time limits of the whole exchange, per request.
inline constexpr std::chrono::milliseconds kMatchTimeout = 30s;
inline constexpr std::chrono::milliseconds kSpeechTimeout = 10s;
inline constexpr std::chrono::milliseconds kPubgTimeout = 15s;
inline constexpr std::chrono::milliseconds kPairTimeout = 10s;
inline constexpr std::chrono::milliseconds kExtensionTimeout = 60s;

// How much of an answer is read: a failed hook answer (for the error text), and a JSON answer.
inline constexpr size_t kFailedBodyMax = 4096;
inline constexpr size_t kJSONMax = 1 << 20;

// The configured server URL with every trailing '/' removed.
std::string BaseURL(std::string_view serverURL);
// base + "/hook/" + token + stream, where stream starts with '/' ("/fortnite/match").
std::string HookURL(std::string_view base, std::string_view token, std::string_view stream);

struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  // Sends "Content-Type: application/json" (also with an empty body).
  bool json = false;
  std::chrono::milliseconds timeout = kMatchTimeout;
  // Read at most this much of the answer; 0: no limit.
  size_t maxBody = 0;
  // Credentials in the request (tracker token, pairing secret): never shown in an error text.
  // Those the URL carries in its path or query are added by Send.
  std::vector<std::string> secrets;
};

// One exchange. Any status is an answer; transport failures, time-outs and cancellation are
// errors whose text quotes the URL with its credentials masked.
core::Result<core::http::Response> Send(core::http::Client& client, const core::Context& ctx,
                                        const Call& call);

// POST of a JSON body.
core::Result<core::http::Response> PostJSON(core::http::Client& client, const core::Context& ctx,
                                            std::string url, std::string body,
                                            std::chrono::milliseconds timeout, size_t maxBody,
                                            std::vector<std::string> secrets = {});
// GET without a body.
core::Result<core::http::Response> Get(core::http::Client& client, const core::Context& ctx,
                                       std::string url, std::chrono::milliseconds timeout,
                                       size_t maxBody, std::vector<std::string> secrets = {});

// Status 200 is the only success; every other status, 2xx included, is a failure.
inline bool OK(const core::http::Response& r) {
  return r.status == 200;
}

// "<prefix>: <status line>: <trimmed body>" (for example "push: 503 Service Unavailable: busy"),
// with the credentials masked wherever the server echoed them.
core::Error StatusError(std::string_view prefix, const core::http::Response& r,
                        const std::vector<std::string>& secrets);

// A poster to one of the server's hooks ("/fortnite/match", "/speech"): the base URL, the
// tracker token as the hook's path segment and one client for every post, each with the same time
// limit. Delivery is off while the base URL or the token is empty.
class HookPoster {
 public:
  HookPoster(std::string_view serverURL, std::string token, std::string stream,
             std::chrono::milliseconds timeout);
  HookPoster(const HookPoster&) = delete;
  HookPoster& operator=(const HookPoster&) = delete;

  bool enabled() const { return !base_.empty() && !token_.empty(); }
  // POST of a JSON body, reading at most kFailedBodyMax of the answer.
  core::Result<core::http::Response> post(const core::Context& ctx, std::string body);
  // The token as the one secret of the hook's texts.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::string base_;
  std::string token_;
  std::string stream_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> secrets_;
  core::http::Client client_;
};

// Masks every occurrence of the given credentials in a text meant for a log line, an event or the
// UI (errors of Send are masked already).
std::string Mask(std::string text, const std::vector<std::string>& secrets);

// The credentials a service URL carries, as written in it: the tracker token (the path segment
// after "/hook/") and the pairing secret (the value of a "secret" query parameter). Send hands
// them to the HTTP client with the call's own secrets, so that no error text shows them.
std::vector<std::string> URLSecrets(std::string_view url);

}  // namespace serverapi
