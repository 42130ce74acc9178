/*
 * Builds requests to the server and sends them through one HTTP client call. HookPoster::post goes
 * through PostJSON, and PostJSON and Get each fill a Call for Send, so the URL's credentials are
 * collected in one place. No status is judged on the way: the caller tests the answer and can turn
 * a bad one into a masked error with StatusError.
 */
#include "serverapi/serverapi.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/url.h"

namespace serverapi {

std::string BaseURL(std::string_view serverURL) {
  return core::trimTrailingSlashes(serverURL);
}

std::string HookURL(std::string_view base, std::string_view token, std::string_view stream) {
  return fmt::format("{}/hook/{}{}", base, token, stream);
}

core::Result<core::http::Response> Send(core::http::Client& client, const core::Context& ctx,
                                        const Call& call) {
  core::http::Request req;
  req.method = call.method;
  req.url = call.url;
  req.body = call.body;
  req.timeout = call.timeout;
  req.maxBody = call.maxBody;
  req.secrets = call.secrets;
  for (auto& secret : URLSecrets(call.url)) req.secrets.push_back(std::move(secret));
  if (call.json) req.headers.emplace_back("Content-Type", "application/json");
  return client.send(ctx, req);
}

core::Result<core::http::Response> PostJSON(core::http::Client& client, const core::Context& ctx,
                                            std::string url, std::string body,
                                            std::chrono::milliseconds timeout, size_t maxBody,
                                            std::vector<std::string> secrets) {
  Call c;
  c.method = "POST";
  c.url = std::move(url);
  c.body = std::move(body);
  c.json = true;
  c.timeout = timeout;
  c.maxBody = maxBody;
  c.secrets = std::move(secrets);
  return Send(client, ctx, c);
}

// Call's defaults supply the rest: method GET, an empty body and no Content-Type header.
core::Result<core::http::Response> Get(core::http::Client& client, const core::Context& ctx,
                                       std::string url, std::chrono::milliseconds timeout,
                                       size_t maxBody, std::vector<std::string> secrets) {
  Call c;
  c.url = std::move(url);
  c.timeout = timeout;
  c.maxBody = maxBody;
  c.secrets = std::move(secrets);
  return Send(client, ctx, c);
}

// Members are initialised in declaration order, so secrets_ must stay declared after token_: it
// copies the member, as the parameter has been moved from by then.
HookPoster::HookPoster(std::string_view serverURL, std::string token, std::string stream,
                       std::chrono::milliseconds timeout)
    : base_(BaseURL(serverURL)),
      token_(std::move(token)),
      stream_(std::move(stream)),
      timeout_(timeout),
      secrets_{token_} {}

// Does not test enabled(); a caller that wants delivery off without a URL or token has to ask
// first.
core::Result<core::http::Response> HookPoster::post(const core::Context& ctx, std::string body) {
  return PostJSON(client_, ctx, HookURL(base_, token_, stream_), std::move(body), timeout_,
                  kFailedBodyMax, secrets_);
}

// Masking runs on the finished text, so it covers the prefix and status line as well as the body.
core::Error StatusError(std::string_view prefix, const core::http::Response& r,
                        const std::vector<std::string>& secrets) {
  return core::Error(
      Mask(fmt::format("{}: {}: {}", prefix, r.statusLine, core::trimSpace(r.body)), secrets));
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  return core::http::maskSecrets(std::move(text), secrets);
}

// For example, "/hook/abc/speech?secret=xy" yields "abc" and then "xy".
std::vector<std::string> URLSecrets(std::string_view url) {
  std::vector<std::string> out;
  constexpr std::string_view kHook = "/hook/";
  // The search resumes one character on because two matches can share a slash: "/hook/hook/x"
  // matches at 0 and 5 and yields "hook" and "x".
  for (size_t pos = url.find(kHook); pos != std::string_view::npos;
       pos = url.find(kHook, pos + 1)) {
    size_t start = pos + kHook.size();
    // With no delimiter left, find_first_of returns npos, and the minimum turns that into the end
    // of the URL.
    size_t end = std::min(url.find_first_of("/?#", start), url.size());
    if (end > start) out.emplace_back(url.substr(start, end - start));
  }
  // Kept in a named string because the views below point into it.
  const std::string queryText = core::splitUri(url).query.value_or("");
  std::string_view query = queryText;
  while (!query.empty()) {
    std::string_view kv = query.substr(0, query.find('&'));
    if (kv.starts_with("secret=") && kv.size() > 7) out.emplace_back(kv.substr(7));
    // Drops the pair and its '&'. The last pair has none: for "a=1" the minimum removes 3
    // characters, not 4.
    query.remove_prefix(std::min(kv.size() + 1, query.size()));
  }
  return out;
}

}  // namespace serverapi
