// File helpers: whole-file reads with a size limit, and atomic writes.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// Reads a whole file. With maxBytes > 0, a larger file fails with "<path>: file too large".
// Errors have the shape "open <path>: no such file or directory"; errnoOf() tells the cause.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);

// The errno behind an error made by this module (0 when unknown).
int errnoOf(const Error& e);

// Writes data to tmpPath (created or truncated with `mode`), fsyncs it, and renames it over path,
// so a reader sees either the old or the new content, never a part. With an empty tmpPath the
// temporary name is path + ".tmp". The temporary file is removed when a step fails.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string tmpPath = {});

// Creates a folder and its missing parents with `mode` (existing ones are left as they are).
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace core
