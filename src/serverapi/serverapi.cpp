#include "serverapi/serverapi.h"

#include <fmt/format.h>

namespace serverapi {

std::string BaseURL(std::string_view serverURL) {
  return core::http::trimTrailingSlashes(serverURL);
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
  if (call.json) req.headers.emplace_back("Content-Type", "application/json");
  auto resp = client.send(ctx, req);
  if (!resp) {
    // The client masks the URL it quotes; mask again so that no credential slips through a
    // reason text that repeats it.
    const core::Error& err = resp.error();
    std::string text = Mask(err.text(), call.secrets);
    if (text == err.text()) return resp;
    // Keep the cause (cancellation, deadline) for identity checks, not the unmasked text.
    if (err.cause()) return core::fail(core::Error(std::move(text), *err.cause()));
    return core::fail(core::Error(std::move(text)));
  }
  return resp;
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

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

core::Error StatusError(std::string_view prefix, const core::http::Response& r,
                        const std::vector<std::string>& secrets) {
  return core::Error(
      Mask(fmt::format("{}: {}: {}", prefix, r.statusLine, TrimSpace(r.body)), secrets));
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  return core::http::maskSecrets(std::move(text), secrets);
}

}  // namespace serverapi
