/*
 * Turns values into replies and reads form input for the endpoint handlers. errorReply goes
 * through json, so errors share one shape, {"error": text}.
 */
#include "devserver/replies.h"

#include <algorithm>

#include "core/url.h"

namespace devserver {

Reply json(int status, const core::Json& j) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply errorReply(int status, std::string_view text) {
  return json(status, core::Json{{"error", std::string(text)}});
}

Reply html(std::string body) {
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// Quotes are escaped too, so the result also fits inside a quoted attribute. Each input character
// is looked at once, so an added "&" is not escaped again.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  // When a key repeats, the later pair replaces the earlier one.
  for (auto& [k, v] : core::parseQuery(s)) out[std::move(k)] = std::move(v);
  return out;
}

bool isJson(const std::string& contentType) {
  auto semi = contentType.find(';');
  // Without a semicolon, semi is npos and the whole string is taken.
  std::string t = contentType.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "application/json";
}

}  // namespace devserver
