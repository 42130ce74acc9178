// JSON helpers: ordered documents (nlohmann ordered_json), parsing without exceptions, and the
// exact scalar forms used by the project's byte-exact documents.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a parsed text. Copying, printing and comparing a
// document recurse once per level, so a deeper one from outside could exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;

// Parses a whole JSON text: the one way bytes from outside become a document. The error carries
// the parser's message, or "nested deeper than <maxDepth> levels".
Result<Json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// The shortest decimal that reads back as exactly this double, in the encoding/json shape:
// plain notation for 1e-6 <= |v| < 1e21, otherwise exponent form with no leading exponent
// zero ("1e-7", "1e+21"). NaN and infinities, which JSON cannot hold, give "null".
std::string formatJsonFloat(double v);
void appendJsonFloat(std::string& out, double v);

// A JSON string literal. Control characters as \n, \r, \t or \u00XX; invalid UTF-8 as \ufffd;
// with escapeHtml (the default of the encoding/json shape) also <, >, & and U+2028/U+2029.
void appendJsonString(std::string& out, std::string_view s, bool escapeHtml = true);
std::string jsonString(std::string_view s, bool escapeHtml = true);

// Serialises a document with the scalar forms above (floats shortest exact, strings escaped the
// encoding/json way). indent < 0: compact, no blanks at all; indent n: one member per line,
// n blanks per level, "key": value, empty arrays/objects as [] / {}, no trailing newline.
std::string marshalJson(const Json& j, int indent = -1, bool escapeHtml = true);

// Member readers with the strictness of a typed decode: an absent or null member leaves `out` as
// it is, a member of another kind fails ("<key> is not a string", "<key> is not an integer",
// "<key> is not a number"). `obj` must be an object.
Status readJsonText(const Json& obj, std::string_view key, std::string& out);
Status readJsonInt(const Json& obj, std::string_view key, int64_t& out);
Status readJsonFloat(const Json& obj, std::string_view key, double& out);

// Member access that never throws: the value when present and of the right kind.
std::string jsonText(const Json& j, std::string_view key, std::string fallback = {});
int64_t jsonInt(const Json& j, std::string_view key, int64_t fallback = 0);
bool jsonBool(const Json& j, std::string_view key, bool fallback = false);
double jsonFloat(const Json& j, std::string_view key, double fallback = 0);

}  // namespace core
