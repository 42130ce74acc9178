// A shared library loaded at run time (dlopen on Linux, LoadLibraryW on Windows), closed with
// its last copy.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace core {

class SharedLibrary {
 public:
  // Loads the library at path. A name without a folder is taken from the working folder, never
  // searched for in the system's library paths. The error text is the system's reason.
  static Result<SharedLibrary> open(const std::string& path);
  // The address of an exported symbol; nullptr when the library has none of that name.
  void* symbol(const char* name) const;

 private:
  std::shared_ptr<void> handle_;
};

}  // namespace core
