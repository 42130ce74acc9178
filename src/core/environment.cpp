/*
 * Reads and changes process variables and collects the program's arguments. On Windows, names and
 * values cross the system boundary as UTF-16 through win::widen and win::narrow; elsewhere the
 * bytes pass through unchanged.
 */
#include "core/environment.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include "core/winapi.h"
#endif

namespace core {

std::optional<std::string> getEnv(const std::string& name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(win::widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  // The result is a copy, so a later setEnv cannot alter or invalidate it.
  return win::narrow(v);
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

std::optional<std::string> getEnvNonEmpty(const std::string& name) {
  auto v = getEnv(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // "NAME=" removes the variable; the C runtime keeps the system's block in step.
  _wputenv_s(win::widen(name).c_str(), value ? win::widen(*value).c_str() : L"");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  int n = 0;
  // When the split succeeds, argc and argv are ignored. The array belongs to this function and is
  // released with LocalFree once its texts are copied.
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) out.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return out;
  }
#endif
  // On Windows this is reached only when the split failed.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace core
