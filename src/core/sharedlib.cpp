#include "core/sharedlib.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "core/files.h"
#include "core/winapi.h"
#else
#include <dlfcn.h>
#endif

namespace core {

#ifdef _WIN32

Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(pathOf(path), ec);
  if (ec) full = pathOf(path);
  // With a full path and the altered search order, the library's own folder serves its
  // dependencies, not the program's.
  HMODULE h = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (h == nullptr) return fail(win::win32ErrorText(GetLastError()));
  SharedLibrary lib;
  lib.handle_ = std::shared_ptr<void>(h, [](void* m) { FreeLibrary(static_cast<HMODULE>(m)); });
  return lib;
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_.get()), name));
}

#else

Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  // A bare name would send dlopen searching the library paths instead of the working folder.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : "unknown dlopen failure");
  }
  SharedLibrary lib;
  lib.handle_ = std::shared_ptr<void>(h, [](void* m) { dlclose(m); });
  return lib;
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_.get(), name);
}

#endif

}  // namespace core
