// Inside core only: the error values that the system-specific halves of files.h share.
#pragma once

#include <string_view>

#include "core/error.h"

namespace core::files_detail {

// The error "<op> <path>: <errno text>", recognisable by errnoOf().
Error sysError(std::string_view op, std::string_view path, int err);
Error sysError2(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace core::files_detail
