// The per-user install on Windows: the program file, its Start-menu shortcut (a shell link made
// through IShellLinkW and saved through IPersistFile) and start at login.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include <fmt/format.h>

#include "companion/autostart.h"
#include "companion/install.h"
#include "companion/install_names.h"
#include "core/com.h"
#include "core/files.h"
#include "core/process.h"
#include "core/winapi.h"

namespace companion {

namespace {

std::string parentOf(const std::string& path) {
  return core::utf8Of(core::pathOf(path).parent_path());
}

// A path as Windows compares it: normalised, backslashes, no trailing separator, no "\\?\".
std::wstring comparable(std::string_view path) {
  std::wstring w = core::win::widen(path);
  if (w.starts_with(L"\\\\?\\") && !w.starts_with(L"\\\\?\\UNC\\")) w.erase(0, 4);
  w = std::filesystem::path(w).lexically_normal().make_preferred().wstring();
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return w;
}

bool samePath(std::string_view a, std::string_view b) {
  std::wstring x = comparable(a), y = comparable(b);
  if (CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                           static_cast<int>(y.size()), TRUE) == CSTR_EQUAL)
    return true;
  // The same file under another spelling (a short name, a link).
  auto idA = core::fileIDOf(std::string(a)), idB = core::fileIDOf(std::string(b));
  return idA && idB && *idA == *idB;
}

core::Error comError(std::string_view what, const std::string& path, HRESULT hr) {
  return core::Error(
      fmt::format("{} {}: {}", what, path, core::win::win32ErrorText(static_cast<DWORD>(hr))));
}

core::Status makeShortcut(const std::string& shortcut, const std::string& target) {
  core::win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (!com.usable()) return core::fail(comError("make shortcut", shortcut, com.result()));
  core::win::ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  if (FAILED(hr)) return core::fail(comError("make shortcut", shortcut, hr));
  const std::wstring exe = core::win::widen(target);
  const std::wstring dir = core::win::widen(parentOf(target));
  const std::wstring comment = core::win::widen(kLauncherComment);
  for (HRESULT step :
       {link->SetPath(exe.c_str()), link->SetWorkingDirectory(dir.c_str()),
        link->SetDescription(comment.c_str()), link->SetIconLocation(exe.c_str(), 0)})
    if (FAILED(step)) return core::fail(comError("make shortcut", shortcut, step));
  core::win::ComPtr<IPersistFile> file;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()));
  if (FAILED(hr)) return core::fail(comError("make shortcut", shortcut, hr));
  hr = file->Save(core::win::widen(shortcut).c_str(), TRUE);
  if (FAILED(hr)) return core::fail(comError("save shortcut", shortcut, hr));
  return {};
}

}  // namespace

std::string windowsInstallTarget(std::string_view localAppData) {
  return fmt::format("{}\\Programs\\{}\\{}", localAppData, kWindowsProgramFolder,
                     kWindowsProgramFile);
}

std::string startMenuShortcut(std::string_view appData) {
  return fmt::format("{}\\Microsoft\\Windows\\Start Menu\\Programs\\{}", appData,
                     kWindowsShortcutFile);
}

InstallState windowsInstallState(std::string_view exe, std::string_view localAppData) {
  auto absolute = [](std::string_view p) {
    return !p.empty() && std::filesystem::path(comparable(p)).is_absolute();
  };
  if (!absolute(exe) || !absolute(localAppData)) return {};
  InstallState st;
  st.from = std::string(exe);
  st.to = windowsInstallTarget(localAppData);
  st.installed = samePath(st.from, st.to);
  return st;
}

core::Status installNowWindows(const InstallState& st, const std::string& shortcut, bool autostart,
                               int waitFor) {
  if (st.from.empty() || st.to.empty())
    return core::fail("install: the running executable could not be found");
  if (st.installed) return core::failf("install: already installed ({})", st.from);
  auto data = core::readFile(st.from);
  if (!data) return core::fail(data.error().wrap("install"));
  if (auto made = core::makeDirs(parentOf(st.to), 0755); !made)
    return core::fail(made.error().wrap("install"));
  // Complete under a temporary name in the target folder before it takes the program's name.
  if (auto w = core::writeFileAtomic(st.to, *data, 0755, st.to + ".install"); !w)
    return core::fail(w.error().wrap("install"));
  if (auto made = core::makeDirs(parentOf(shortcut), 0755); !made)
    return core::fail(made.error().wrap("install"));
  if (auto s = makeShortcut(shortcut, st.to); !s) return core::fail(s.error().wrap("install"));
  if (autostart) {
    if (auto a = applyAutostart(true, st.to); !a)
      return core::fail(a.error().wrap("install: start at login"));
  }
  return core::startAfterExit(st.to, waitFor);
}

core::Result<std::string> shortcutTarget(const std::string& shortcut) {
  core::win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (!com.usable()) return core::fail(comError("read shortcut", shortcut, com.result()));
  core::win::ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  if (FAILED(hr)) return core::fail(comError("read shortcut", shortcut, hr));
  core::win::ComPtr<IPersistFile> file;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()));
  if (SUCCEEDED(hr)) hr = file->Load(core::win::widen(shortcut).c_str(), STGM_READ);
  if (FAILED(hr)) return core::fail(comError("read shortcut", shortcut, hr));
  std::wstring target(MAX_PATH, L'\0');
  hr = link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH);
  if (FAILED(hr)) return core::fail(comError("read shortcut", shortcut, hr));
  target.resize(wcsnlen(target.c_str(), target.size()));
  return core::win::narrow(target);
}

}  // namespace companion
