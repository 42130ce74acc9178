// The Windows half: the holder owns a named mutex and answers on a named pipe (Wine has no
// AF_UNIX sockets, and Windows programs find each other this way). Both names derive from the
// configuration folder, so another folder is another companion.
#include <windows.h>

#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/winapi.h"
#include "platform/instance/instance.h"

namespace platform {

namespace {

constexpr char kActivate[] = "activate\n";
constexpr size_t kMaxAnswer = 4096;
constexpr DWORD kBufferSize = 4096;

// The object name of a configuration folder: Windows compares paths without regard to letter
// case and separators, so the folder is normalised before its path is digested.
std::string objectName(const std::string& configDir) {
  std::wstring path = core::pathOf(configDir).lexically_normal().make_preferred().wstring();
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  // Upper case as the file system folds names (invariant of the user's language).
  std::wstring folded(path.size(), L'\0');
  if (!path.empty() && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(),
                                     static_cast<int>(path.size()), folded.data(),
                                     static_cast<int>(folded.size()), nullptr, nullptr, 0) > 0)
    path = std::move(folded);
  return "qorv-companion-" + core::sha256Hex(core::win::narrow(path)).substr(0, 16);
}

core::Error win32Error(std::string_view what, std::string_view name, DWORD code) {
  return core::Error(
      fmt::format("instance: {} {}: {}", what, name, core::win::win32ErrorText(code)));
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) CloseHandle(h_);
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

// One read or write on an overlapped handle that gives up after `limit` or when `stop` is set:
// a peer that neither reads nor writes never holds the other side. The bytes moved; 0 with an
// error code on failure (ERROR_BROKEN_PIPE: the peer closed its end).
struct IoResult {
  DWORD bytes = 0;
  DWORD error = 0;
};
IoResult ioWithin(HANDLE h, bool write, void* buf, DWORD len, DWORD limitMs,
                  HANDLE stop = nullptr) {
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return {0, GetLastError()};
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  BOOL ok = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return {0, GetLastError()};
  HANDLE waits[2] = {done.get(), stop};
  DWORD w = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, limitMs);
  if (w != WAIT_OBJECT_0) CancelIoEx(h, &ov);
  DWORD n = 0;
  if (!GetOverlappedResult(h, &ov, &n, TRUE))
    return {0, w == WAIT_OBJECT_0 ? GetLastError() : static_cast<DWORD>(ERROR_TIMEOUT)};
  return {n, 0};
}

// Asks the holder to come forward and returns its answer.
core::Result<std::string> askFirst(const std::string& pipeName) {
  const std::wstring wide = core::win::widen(pipeName);
  Handle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe) return core::fail(win32Error("open", pipeName, GetLastError()));
  std::string request = kActivate;
  if (auto w =
          ioWithin(pipe.get(), true, request.data(), static_cast<DWORD>(request.size()), 10000);
      w.error != 0)
    return core::fail(win32Error("write", pipeName, w.error));
  std::string answer;
  char buf[512];
  while (answer.size() <= kMaxAnswer && !answer.ends_with('\n')) {
    auto r = ioWithin(pipe.get(), false, buf, sizeof buf, 10000);
    if (r.error != 0 || r.bytes == 0) break;
    answer.append(buf, r.bytes);
  }
  if (!answer.ends_with('\n')) return core::failf("instance: no answer on {}", pipeName);
  answer.pop_back();
  return answer;
}

}  // namespace

core::Result<InstanceLock::Acquired> InstanceLock::acquire(const std::string& configDir,
                                                           const std::string& /*runtimeDir*/) {
  if (auto s = core::makeDirs(configDir, 0700); !s) return core::fail(s.error().wrap("instance"));
  const std::string name = objectName(configDir);
  const std::string mutexName = "Local\\" + name;
  const std::string pipeName = "\\\\.\\pipe\\" + name;
  const std::wstring wideMutex = core::win::widen(mutexName);
  // The holder may still be starting (mutex made, pipe not yet) or just ending (no answer,
  // mutex about to go): try both for a while.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Handle mutex;
  for (;;) {
    Handle m(CreateMutexW(nullptr, FALSE, wideMutex.c_str()));
    if (!m) return core::fail(win32Error("create mutex", mutexName, GetLastError()));
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      mutex = std::move(m);
      break;
    }
    m = Handle();  // not ours: let it go with its holder
    auto answer = askFirst(pipeName);
    if (answer) return Acquired(std::move(*answer));
    if (std::chrono::steady_clock::now() >= until) {
      return core::fail(core::Error(
          fmt::format("instance: {}: {}", ErrOtherInstance().text(), answer.error().text()),
          ErrOtherInstance()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The first instance of the pipe, so that no other process answers in the holder's name;
  // later copies that arrive before serve() wait for their answer.
  Handle pipe(
      CreateNamedPipeW(core::win::widen(pipeName).c_str(),
                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kBufferSize, kBufferSize, 0, nullptr));
  if (!pipe) return core::fail(win32Error("create pipe", pipeName, GetLastError()));
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return core::fail(win32Error("create event", pipeName, GetLastError()));

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->mutex_ = mutex.release();
  lock->pipe_ = pipe.release();
  lock->stopEvent_ = stop.release();
  lock->sock_ = pipeName;
  return Acquired(std::move(lock));
}

void InstanceLock::serve(Activate onActivate) {
  if (thread_.joinable()) return;
  onActivate_ = std::move(onActivate);
  thread_ = std::thread([this] { loop(); });
}

void InstanceLock::loop() {
  HANDLE pipe = pipe_;
  HANDLE stop = stopEvent_;
  for (;;) {
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return;
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    if (!ConnectNamedPipe(pipe, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        HANDLE waits[2] = {stop, connected.get()};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD n = 0;
        if (w != WAIT_OBJECT_0 + 1) {
          CancelIoEx(pipe, &ov);
          GetOverlappedResult(pipe, &ov, &n, TRUE);
          return;
        }
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) {
          DisconnectNamedPipe(pipe);
          continue;
        }
      } else if (e != ERROR_PIPE_CONNECTED) {
        // A client that went away before it was seen; anything else is not worth a busy loop.
        DisconnectNamedPipe(pipe);
        if (WaitForSingleObject(stop, e == ERROR_NO_DATA ? 0 : 100) == WAIT_OBJECT_0) return;
        continue;
      }
    }
    char buf[16] = {};
    auto r = ioWithin(pipe, false, buf, sizeof buf - 1, 2000, stop);
    if (r.error == 0 && std::string_view(buf, r.bytes) == kActivate) {
      std::string answer = onActivate_ ? onActivate_() : std::string();
      answer += '\n';
      if (answer.size() <= kMaxAnswer + 1)
        ioWithin(pipe, true, answer.data(), static_cast<DWORD>(answer.size()), 2000, stop);
      // Disconnecting drops what the client has not read yet: wait for it to close its end.
      ioWithin(pipe, false, buf, sizeof buf, 2000, stop);
    }
    DisconnectNamedPipe(pipe);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
  }
}

InstanceLock::~InstanceLock() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (thread_.joinable()) thread_.join();
  for (void* h : {pipe_, stopEvent_, mutex_})
    if (h != nullptr) CloseHandle(h);
}

}  // namespace platform
