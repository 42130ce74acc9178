/*
 * Turns a title, a start path and, for files, a filter list into a request, shows the system's
 * open dialog for it and returns the chosen path. The request is built on the caller's thread; the
 * dialog then runs on a new thread, which the caller joins at once, so request and result are
 * shared by reference without a lock. Cancelling gives an empty string, while an error names the
 * step that failed.
 */
#include "platform/win32/dialogs.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shobjidl.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/com.h"
#include "core/files.h"
#include "core/winapi.h"

namespace platform::win32 {

using core::win::ComPtr;

namespace {

core::Error comError(std::string_view what, HRESULT hr) {
  return core::Error(fmt::format("file dialog: {}: {}", what,
                                 core::win::win32ErrorText(static_cast<unsigned long>(hr))));
}

struct Request {
  std::wstring title;
  bool folder = false;
  std::vector<std::pair<std::wstring, std::wstring>> filters;  // name, patterns ("*.a;*.b")
  std::wstring startDir;
  std::wstring startName;
};

core::Result<std::string> runDialog(const Request& r) {
  ComPtr<IFileOpenDialog> dlg;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(dlg.put()));
  if (FAILED(hr)) return core::fail(comError("create", hr));
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  // The result is read back as a file system path, so items without one are kept out;
  // FOS_NOCHANGEDIR keeps browsing from moving the process's working directory.
  opts |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  opts |= r.folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
  dlg->SetOptions(opts);
  dlg->SetTitle(r.title.c_str());
  if (!r.filters.empty()) {
    // The specs only point into the strings of r.filters, so r must stay unchanged while they are
    // in use.
    std::vector<COMDLG_FILTERSPEC> specs;
    for (const auto& [name, patterns] : r.filters)
      specs.push_back({name.c_str(), patterns.c_str()});
    dlg->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  }
  if (!r.startDir.empty()) {
    ComPtr<IShellItem> start;
    if (SUCCEEDED(
            SHCreateItemFromParsingName(r.startDir.c_str(), nullptr, IID_PPV_ARGS(start.put()))))
      dlg->SetFolder(start.get());
  }
  if (!r.startName.empty()) dlg->SetFileName(r.startName.c_str());
  hr = dlg->Show(nullptr);
  // Cancelling arrives as a failure code, so it has to be tested before FAILED.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return core::fail(comError("show", hr));
  ComPtr<IShellItem> chosen;
  hr = dlg->GetResult(chosen.put());
  if (FAILED(hr)) return core::fail(comError("result", hr));
  PWSTR path = nullptr;
  hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return core::fail(comError("path", hr));
  std::string out = core::win::narrow(path);
  CoTaskMemFree(path);
  return out;
}

// The dialog wants a single-threaded apartment, which the calling thread (a worker that may
// have COM set up otherwise) cannot be made into: one thread per dialog.
core::Result<std::string> runOnItsOwnThread(const Request& r) {
  core::Result<std::string> result = std::string();
  std::thread([&] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      result = core::fail(comError("set up COM", hr));
      return;
    }
    // The dialog's COM pointers are locals of runDialog, so they are released before COM is shut
    // down on this thread.
    result = runDialog(r);
    CoUninitialize();
  }).join();
  return result;
}

// Where a dialog opens: an existing folder as it is; a file's folder, proposing its name.
void startAt(std::string_view at, bool folder, Request& r) {
  if (at.empty()) return;
  std::error_code ec;
  std::filesystem::path p = core::pathOf(at);
  // With ec a failed check counts as "no directory" instead of throwing. When picking a file,
  // "C:\lib\x.dll" gives folder "C:\lib" and name "x.dll", even if the file is missing; a bare
  // "x.dll" has no parent path and sets nothing.
  if (std::filesystem::is_directory(p, ec)) {
    r.startDir = std::filesystem::absolute(p, ec).wstring();
  } else if (!folder && std::filesystem::is_directory(p.parent_path(), ec)) {
    r.startDir = std::filesystem::absolute(p.parent_path(), ec).wstring();
    r.startName = p.filename().wstring();
  }
}

}  // namespace

core::Result<std::string> pickDirectory(std::string_view title, std::string_view at) {
  Request r;
  r.title = core::win::widen(title);
  r.folder = true;
  startAt(at, true, r);
  return runOnItsOwnThread(r);
}

core::Result<std::string> pickFile(std::string_view title,
                                   const std::vector<companion::FileFilter>& filters,
                                   std::string_view at) {
  Request r;
  r.title = core::win::widen(title);
  for (const auto& f : filters) {
    std::string patterns;
    // The parentheses matter: without them the first pattern would be dropped, because + binds
    // tighter than ?:.
    for (const auto& p : f.patterns) patterns += (patterns.empty() ? "" : ";") + p;
    r.filters.emplace_back(core::win::widen(f.name), core::win::widen(patterns));
  }
  startAt(at, false, r);
  return runOnItsOwnThread(r);
}

}  // namespace platform::win32
