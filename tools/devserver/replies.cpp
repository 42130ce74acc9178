#include "devserver/replies.h"

#include <algorithm>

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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query or form value ('+' is a space, %XX a byte).
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view kv = s.substr(0, amp);
    auto eq = kv.find('=');
    if (!kv.empty())
      out[unescape(kv.substr(0, eq))] =
          eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

bool isJson(const std::string& contentType) {
  auto semi = contentType.find(';');
  std::string t = contentType.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "application/json";
}

}  // namespace devserver
