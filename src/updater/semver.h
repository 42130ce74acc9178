// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence order.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace updater {

struct Version {
  // Numeric parts are kept as digit strings without leading zeros, so any length compares.
  std::string major, minor, patch;
  std::vector<std::string> prerelease;
  std::string build;  // kept for display; never part of the order

  // The text form, build metadata included.
  std::string text() const;
};

// Strict semantic-version syntax; a leading "v" or "V" is dropped first.
core::Result<Version> parseVersion(std::string_view text);

// Precedence order: numeric core first, then a version with a pre-release sorts below the same
// version without; pre-release identifiers compare numerically when both are numeric, in ASCII
// order when both are not, numeric below alphanumeric, and a shorter list below a longer one
// that it starts. Build metadata is ignored.
std::strong_ordering compareVersions(const Version& a, const Version& b);

// The text without a leading "v" or "V".
std::string_view stripV(std::string_view text);

}  // namespace updater
