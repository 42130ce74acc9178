// URI references (RFC 3986): resolution against a base and the checks a download address must
// pass; the split itself is core::splitUri.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace updater {

// The target of `ref` seen from `base` (RFC 3986 section 5.2, strict parser).
std::string resolveReference(std::string_view base, std::string_view ref);

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view path);

// `ref` resolved against `base`, refused unless the result is an http or https address with a
// host and without blanks or control characters.
core::Result<std::string> resolveDownloadUrl(std::string_view base, std::string_view ref);

// The last path segment of an address, query and fragment left out, percent escapes decoded.
std::string lastPathSegment(std::string_view url);

}  // namespace updater
