// HTTP client over libcurl: whole-exchange time limits, cancellation through a Context, body
// limits, status lines, connection reuse per client, and the caller's credentials masked in error
// texts. TLS trusts the system's authorities (core/tls.h) and checks the host name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Time limit of the whole exchange (connect, send, wait, read).
  std::chrono::milliseconds timeout{30000};
  // Read at most this many bytes of the answer (0: no limit). Reading stops there; the response
  // says it was truncated.
  size_t maxBody = 0;
  // Streams the answer instead of keeping it; returning false aborts the exchange.
  std::function<bool(std::string_view chunk)> onData;
  // Download progress: bytes received so far and the announced total (-1 when unknown).
  std::function<void(int64_t received, int64_t total)> onProgress;
  // Texts that must never appear in an error text (tokens, secrets, each as it is written in the
  // URL); masked as "***". The client knows no URL shapes: it masks what it is handed.
  std::vector<std::string> secrets;
};

struct Response {
  int status = 0;
  // "503 Service Unavailable": the code and the reason phrase.
  std::string statusLine;
  std::string body;
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const;  // case-insensitive, first match
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Any status is a response; failures are transport errors, time-outs and
  // cancellation ("Post \"<url>\": <reason>", req.secrets masked), the last two wrapping ctx's
  // sentinels.
  Result<Response> send(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Service Unavailable"), empty when unknown.
std::string_view reasonPhrase(int status);
// Replaces every occurrence of each secret in text by "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);
// Form encoding of a query value (space as '+', unreserved kept, the rest %XX).
std::string queryEscape(std::string_view s);

struct UrlParts {
  std::string scheme, host, port, path, query;
};
// A lenient split of an absolute URL (on core::splitUri); scheme and host empty when it is not
// absolute. Refuses control characters, a scheme-like prefix that is no valid scheme, an
// unclosed IPv6 literal and a port that is not a number.
Result<UrlParts> parseUrl(std::string_view url);

}  // namespace core::http
