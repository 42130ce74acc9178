// URI references (RFC 3986): splitting, resolution against a base, and the checks a download
// address must pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace updater {

struct UriRef {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string text() const;
};

// The five components of a reference (RFC 3986 appendix B). A scheme only counts when it is
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
UriRef splitUri(std::string_view ref);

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
