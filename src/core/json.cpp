/*
 * Parses JSON with a bound on nesting, writes it back as text and reads single members with type
 * checks. Parsing feeds the library's SAX events through a wrapper that counts open containers and
 * passes the events on to the library's document builder. Writing walks the document recursively
 * and appends to one output string, with numbers and strings formatted by the functions that are
 * also available on their own. Member readers come in two kinds: the readJson functions report a
 * wrong type as an error, and the others answer it with the caller's fallback.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace core {

namespace {

// The library's own document builder, with a bound on nesting and the parser's message kept.
class BoundedDomBuilder {
 public:
  // With exceptions off, a syntax error makes the parse return false, and the message kept in
  // error_ explains it.
  BoundedDomBuilder(Json& root, int maxDepth)
      : dom_(root, /*allow_exceptions=*/false), max_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is checked before the builder sees the container, so one that is too deep is never
  // created. Returning false from an event stops the parser.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  // Undoes the step made in enter(), so siblings do not add up: "[[],[]]" reaches depth 2, not 3.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template because the parser reports different exception types here, such as a syntax error
  // or a number out of range.
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …" → drop the tag.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    error_ = std::move(what);
    return dom_.parse_error(at, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  // Counts containers only; scalars add no level. With a maximum of 2, "[[1]]" passes and
  // "[[[1]]]" is refused at the third bracket. The parser does not call parse_error after such a
  // refusal, so this message stays.
  bool enter() {
    if (++depth_ <= max_) return true;
    error_ = fmt::format("nested deeper than {} levels", max_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

// The whole text must be one JSON value; anything but white space after it is an error. The partly
// built document is discarded on failure.
Result<Json> parseJson(std::string_view text, int maxDepth) {
  Json j;
  BoundedDomBuilder builder(j, maxDepth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // Only allocation failures are left to throw.
    return failf("parse JSON: {}", e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return j;
}

// Writes the shortest digits that read back as the same double. A whole value has no fraction, so
// 3.0 becomes "3" and a later parse sees an integer.
void appendJsonFloat(std::string& out, double v) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded, or it would count as smaller than 1e-6 and be written with an exponent. The
  // bounds also keep the fixed form short enough for buf: just below 1e21 it has 21 digits.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits. For 1e-7 it gives "1e-07": the part up to the
    // sign, "1e-", is copied, then the last digit, which makes "1e-7". Three-digit exponents such
    // as "1e-100" do not match and pass unchanged.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
      return;
    }
    // "1e+07" is not produced by the shortest form's exponent rules for |v| >= 1e21, but drop a
    // leading zero there as well for symmetry.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '+' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
      return;
    }
  }
  out.append(s);
}

std::string formatJsonFloat(double v) {
  std::string s;
  appendJsonFloat(s, v);
  return s;
}

void appendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: validate, copy or replace.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. For C3 A9,
    // 0x03 shifted by six plus 0x29 gives 0xE9.
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // n is 0 for a stray continuation byte or an impossible lead byte. The length test keeps a
    // sequence cut off at the end of s from being read past it.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 AF decodes to 0x2F, which
    // fits in one byte, and is therefore invalid.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += "\\ufffd";
      // Advances by one byte only, so a valid character right after the bad byte is kept. The
      // surrogate ED A0 80 gives three replacements.
      ++i;
      continue;
    }
    // These two separators are legal in JSON but ended a line in older JavaScript, which would
    // break a string literal in a script.
    if (escapeHtml && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string jsonString(std::string_view s, bool escapeHtml) {
  std::string out;
  appendJsonString(out, s, escapeHtml);
  return out;
}

namespace {
// Recursive writer; depth is the level of j itself, so its children are indented one step further
// and the closing bracket returns to depth. With indent 2, {"a":[1]} puts "a" after two spaces, 1
// after four and the ']' after two again.
void marshalInto(std::string& out, const Json& j, int indent, int depth, bool escapeHtml) {
  auto newline = [&](int d) {
    // A negative indent means compact output on one line; 0 still breaks lines but adds no spaces.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendJsonFloat(out, j.get<double>());
      return;
    case Json::value_t::string:
      appendJsonString(out, j.get_ref<const std::string&>(), escapeHtml);
      return;
    case Json::value_t::array: {
      // Empty containers return early, so that no line break lands between their brackets.
      if (j.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        marshalInto(out, v, indent, depth + 1, escapeHtml);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        appendJsonString(out, k, escapeHtml);
        out += indent < 0 ? ":" : ": ";
        marshalInto(out, v, indent, depth + 1, escapeHtml);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    // Reached by binary and discarded values, which have no JSON text form.
    default:
      out += "null";
      return;
  }
}
}  // namespace

std::string marshalJson(const Json& j, int indent, bool escapeHtml) {
  std::string out;
  marshalInto(out, j, indent, 0, escapeHtml);
  return out;
}

// A missing member and an explicit null both succeed and leave out as it was, so callers can
// preset a default there. On a wrong type out is untouched too.
Status readJsonText(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("{} is not a string", key);
  out = it->get<std::string>();
  return {};
}

Status readJsonInt(const Json& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Has to come before the integer test, which also accepts unsigned values: 9223372036854775808
  // would pass it and turn negative in the conversion.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX})
    return failf("{} is out of range", key);
  // Goes by the stored type, not the value: 3.0 is a float and is refused.
  if (!it->is_number_integer()) return failf("{} is not an integer", key);
  out = it->get<int64_t>();
  return {};
}

Status readJsonFloat(const Json& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Integers are accepted and converted, so 3 reads as 3.0.
  if (!it->is_number()) return failf("{} is not a number", key);
  out = it->get<double>();
  return {};
}

// Never fails: a j that is no object, a missing member and a member of another type all give the
// fallback. An empty string that is present is returned as it is.
std::string jsonText(const Json& j, std::string_view key, std::string fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// No rounding takes place: a member written as 2.0 counts as a float and gives the fallback.
int64_t jsonInt(const Json& j, std::string_view key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

// Only true and false count; 0, 1 or "true" give the fallback.
bool jsonBool(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Unlike jsonInt, this takes both integer and float members.
double jsonFloat(const Json& j, std::string_view key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace core
