/*
 * Builds error values as chains of shared nodes and renders outside text in a printable quoted
 * form. Copying an Error shares its node, so the node's address is the identity that is() compares
 * while following causes; wrap() puts a new node in front and leaves the old one untouched. Both
 * quoting functions run one escaper, which asks utf8Len what may pass unescaped.
 */
#include "core/error.h"

#include <cstring>

#include "core/strings.h"

namespace core {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause)})) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Error::wrap(std::string_view prefix) const {
  std::string t;
  t.reserve(prefix.size() + 2 + text().size());
  t.append(prefix).append(": ").append(text());
  return Error(std::move(t), *this);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  // The lead byte's high bits give the length, its low bits the first part of the code point. For
  // C3 BC, n is 2 and cp starts at 3; the second byte makes it (3 << 6) | 0x3C = 0xFC, "ü".
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, which fits one byte), values past Unicode's
  // end, and surrogates.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string quoteEscaped(std::string_view s, bool escapeBackslash) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The loop has no increment of its own: each branch must advance i before it continues.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += escapeBackslash ? "\\\\" : "\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes right after it: C3 followed by "A" gives
      // \xc3 and then a plain A.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  return quoteEscaped(s, true);
}

std::string quotePath(std::string_view path) {
#ifdef _WIN32
  return quoteEscaped(path, false);
#else
  return quoteEscaped(path, true);
#endif
}

std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

// The errno survives only as text here, with no cause attached, so errnoOf() returns 0 for such an
// error.
Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace core
