// The build's version tag and source revision, fixed when the build is made.
#pragma once

#include <string>

namespace version {

// The release tag without a leading "v" ("1.65.1"); empty for a developer build.
const std::string& tag();
// "0.0.0-dev" for a developer build, else the tag.
std::string current();
bool isDevBuild();
// The full source revision (40 hex characters when known, else empty).
const std::string& revision();
// The revision cut to its first 7 characters (all of it when shorter).
std::string shortRevision();

}  // namespace version
