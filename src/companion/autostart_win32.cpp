// Start at login on Windows: a value of the user's Run key, which the system reads when the user
// logs in, holding the companion's command line.
#include <windows.h>

#include <fmt/format.h>

#include "companion/autostart.h"
#include "companion/install_names.h"
#include "core/winapi.h"

namespace companion {

namespace {

// Registry functions return their error code directly, so callers pass that code in instead of
// asking for the thread's last error.
core::Error registryError(std::string_view what, LSTATUS code) {
  return core::Error(fmt::format("{} HKEY_CURRENT_USER\\{}\\{}: {}", what, kWindowsRunKey,
                                 kWindowsRunValue,
                                 core::win::win32ErrorText(static_cast<DWORD>(code))));
}

}  // namespace

core::Result<std::string> runCommand(std::string_view exe, std::string_view args) {
  if (exe.empty()) return core::fail("the running executable could not be found");
  // Refused, not escaped: a double quote inside the path would end the quoted part early.
  for (unsigned char ch : exe)
    if (ch < 0x20 || ch == 0x7f || ch == '"')
      return core::failf("path {} cannot be written to a command line", core::quotePath(exe));
  // C:\My Apps\q.exe with --minimized becomes "C:\My Apps\q.exe" --minimized.
  std::string out = fmt::format("\"{}\"", exe);
  if (!args.empty()) out += fmt::format(" {}", args);
  return out;
}

core::Status applyAutostart(bool enabled, const std::string& exe) {
  const std::wstring key = core::win::widen(kWindowsRunKey);
  const std::wstring value = core::win::widen(kWindowsRunValue);
  if (!enabled) {
    HKEY h = nullptr;
    // Opened, not created, so disabling never leaves a new key behind; a missing key means there
    // is no value to remove either.
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &h);
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return core::fail(registryError("open", rc));
    rc = RegDeleteValueW(h, value.c_str());
    // Closed before the result is looked at, so the handle is released on failure too.
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return core::fail(registryError("remove", rc));
    return {};
  }
  // Built before the registry is opened: a refused path leaves an existing value as it was.
  auto command = runCommand(exe, kMinimizedArg);
  if (!command) return core::fail(command.error());
  const std::wstring data = core::win::widen(*command);
  HKEY h = nullptr;
  // Opens the key when it exists and creates it otherwise.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return core::fail(registryError("open", rc));
  // REG_SZ data counts its terminating null.
  rc = RegSetValueExW(h, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return core::fail(registryError("write", rc));
  return {};
}

core::Result<std::optional<std::string>> registeredAutostart() {
  const std::wstring key = core::win::widen(kWindowsRunKey);
  const std::wstring value = core::win::widen(kWindowsRunValue);
  DWORD bytes = 0;
  // Without a buffer this call only reports the size of the value in bytes.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr,
                            nullptr, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return core::fail(registryError("read", rc));
  // One element more than reported: 20 bytes give 10 characters of two bytes, so 11 are allocated.
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  // The value can disappear between the two calls, so not found is handled again here; one that
  // outgrew the buffer is reported as a read error.
  rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr,
                    data.data(), &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return core::fail(registryError("read", rc));
  // Cuts the terminating null and the spare element, which would otherwise become part of the
  // returned command.
  data.resize(wcsnlen(data.c_str(), data.size()));
  return std::optional<std::string>(core::win::narrow(data));
}

}  // namespace companion
