#include "core/strings.h"

namespace core {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  auto b = s.find_first_not_of(blanks);
  // Empty or all-blank input has no first character to keep.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string lowerFirst(std::string s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1])))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace core
