// Small text helpers shared by every component.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The text without surrounding white space (space, \t, \n, \r, \v, \f).
std::string trimSpace(std::string_view s);

// The text with every trailing '/' removed ("http://h///" → "http://h", "/a/" → "/a"). The
// outbox folder's name is derived from a server URL trimmed so; "/" becomes "", which names the
// same folder when a path is appended.
std::string trimTrailingSlashes(std::string_view s);

// A library's message in the project's lower case: the first letter lowered unless it starts an
// abbreviation ("Connection refused" → "connection refused", "SSL routines" stays).
std::string lowerFirst(std::string s);

}  // namespace core
