// The Windows half of child.h: CreateProcessW with anonymous pipes, ended by its process handle.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <csignal>
#include <cwctype>
#include <mutex>

#include "core/winapi.h"
#include "support/child.h"

namespace testsupport {

namespace {

core::Error winError(std::string_view op, std::string_view what) {
  return core::Error(fmt::format("{} {}: {}", op, what, core::win::win32ErrorText(GetLastError())));
}

// The name of a "NAME=value" entry, upper case: Windows compares variable names without case.
std::wstring envName(std::wstring_view entry) {
  // A leading '=' belongs to the name (the hidden "=C:=C:\dir" entries).
  size_t eq = entry.find(L'=', 1);
  std::wstring name(entry.substr(0, eq));
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The environment block: extra first, then base without the names extra sets, so that the
// child sees one value per name (Windows keeps no order of precedence among duplicates).
std::wstring environmentBlock(const std::vector<std::string>& extra,
                              const std::optional<std::vector<std::string>>& base) {
  std::vector<std::wstring> entries;
  for (const auto& e : extra) entries.push_back(core::win::widen(e));
  std::vector<std::wstring> inherited;
  if (base) {
    for (const auto& e : *base) inherited.push_back(core::win::widen(e));
  } else if (wchar_t* env = GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) inherited.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  std::vector<std::wstring> taken;
  for (const auto& e : entries) taken.push_back(envName(e));
  for (auto& e : inherited)
    if (std::find(taken.begin(), taken.end(), envName(e)) == taken.end())
      entries.push_back(std::move(e));
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');  // an empty block still needs its two terminators
  return block;
}

HANDLE openForChild(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return CreateFileW(core::win::widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Handles this process owns, closed when it goes.
struct Handles {
  std::vector<HANDLE> list;
  HANDLE add(HANDLE h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) list.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
};

// Reads what the pipe holds, waiting up to the end time for something to arrive. 1: read,
// 0: nothing came in time, -1: the writing end is closed and nothing is left.
int readSome(HANDLE pipe, std::string& into, std::chrono::steady_clock::time_point end) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
    if (available > 0) {
      std::string chunk(std::min<DWORD>(available, 65536), '\0');
      DWORD n = 0;
      if (!ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) || n == 0)
        return -1;
      into.append(chunk.data(), n);
      return 1;
    }
    // An anonymous pipe cannot be waited on with a time limit: look again shortly.
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void readAll(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

core::Result<std::string> readLineFrom(HANDLE pipe, std::string& pending,
                                       std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // A program writing text there ends its lines with "\r\n".
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    int r = readSome(pipe, pending, end);
    if (r == 0) return core::failf("no line within {} ms", limit.count());
    if (r < 0) return core::fail("end of output before a line");
  }
}

}  // namespace

core::Result<std::string> readLine(int fd, std::string& pending, std::chrono::milliseconds limit) {
  auto pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (pipe == INVALID_HANDLE_VALUE)
    return core::failf("read a line: descriptor {} is not open", fd);
  return readLineFrom(pipe, pending, limit);
}

core::Result<Child> Child::start(const std::vector<std::string>& argv, const ChildOptions& opts,
                                 void** errReadOut) {
  const bool pipeErr = errReadOut != nullptr;
  if (argv.empty()) return core::fail("spawn: no program");
  if (!opts.fds.empty() || opts.newProcessGroup)
    return core::failf("spawn {}: handing descriptors over and process groups are Linux only",
                       argv[0]);
  Handles childEnds;  // closed here once the child has its copies
  HANDLE outRead = nullptr, errRead = nullptr;
  auto fail = [&](core::Error e) -> core::Result<Child> {
    if (outRead != nullptr) CloseHandle(outRead);
    if (errRead != nullptr) CloseHandle(errRead);
    return core::fail(std::move(e));
  };
  auto pipe = [&](HANDLE& readEnd) -> HANDLE {
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return nullptr;
    return childEnds.add(writeEnd);
  };

  HANDLE out;
  if (opts.stdoutPath.empty()) {
    out = pipe(outRead);
    if (out == nullptr) return fail(winError("pipe", argv[0]));
  } else {
    out = childEnds.add(openForChild(opts.stdoutPath, true));
    if (out == INVALID_HANDLE_VALUE) return fail(winError("open", opts.stdoutPath));
  }
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (opts.stderrToStdout) {
    err = out;
  } else if (!opts.stderrPath.empty()) {
    err = childEnds.add(openForChild(opts.stderrPath, true));
    if (err == INVALID_HANDLE_VALUE) return fail(winError("open", opts.stderrPath));
  } else if (pipeErr) {
    err = pipe(errRead);
    if (err == nullptr) return fail(winError("pipe", argv[0]));
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (opts.stdinNull) {
    in = childEnds.add(openForChild("NUL", false));
    if (in == INVALID_HANDLE_VALUE) return fail(winError("open", "NUL"));
  }

  std::wstring cmd = core::win::commandLine(argv);
  std::wstring env = environmentBlock(opts.extraEnv, opts.env);
  std::wstring app = core::win::widen(argv[0]);

  // Only the three standard handles go to the child (the attribute list names them). They are
  // inheritable only while the lock is held, so that a child started at the same time by
  // another thread cannot take a copy that keeps this child's pipe open.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err})
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrStore(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return fail(winError("spawn", argv[0]));
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                            inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD createError = 0;
  {
    static std::mutex inheritable;
    std::lock_guard lock(inheritable);
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    created = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                             nullptr, &si.StartupInfo, &pi);
    createError = GetLastError();
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  DeleteProcThreadAttributeList(attrs);
  if (!created) {
    SetLastError(createError);
    return fail(winError("spawn", argv[0]));
  }
  CloseHandle(pi.hThread);
  if (pipeErr) *errReadOut = errRead;
  return Child(static_cast<pid_t>(pi.dwProcessId), pi.hProcess, outRead);
}

core::Result<Child> Child::spawn(const std::vector<std::string>& argv, const ChildOptions& opts) {
  return start(argv, opts, nullptr);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      process_(std::exchange(o.process_, nullptr)),
      out_(std::exchange(o.out_, nullptr)),
      status_(o.status_),
      pending_(std::move(o.pending_)),
      drain_(std::move(o.drain_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    process_ = std::exchange(o.process_, nullptr);
    out_ = std::exchange(o.out_, nullptr);
    status_ = o.status_;
    pending_ = std::move(o.pending_);
    drain_ = std::move(o.drain_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (process_ != nullptr && !status_) stop();
  // The drain thread ends at the end of the output, which the child's end brings.
  if (drain_.joinable()) drain_.join();
  if (out_ != nullptr) CloseHandle(out_);
  if (process_ != nullptr) CloseHandle(process_);
  out_ = nullptr;
  process_ = nullptr;
  pid_ = -1;
}

core::Result<std::string> Child::readLine(std::chrono::milliseconds limit) {
  if (out_ == nullptr || drain_.joinable())
    return core::fail("the output is not read through a pipe");
  return readLineFrom(out_, pending_, limit);
}

std::string Child::readRest() {
  std::string out = std::move(pending_);
  pending_.clear();
  if (out_ != nullptr && !drain_.joinable()) readAll(out_, out);
  return out;
}

void Child::drain() {
  if (out_ == nullptr || drain_.joinable()) return;
  drain_ = std::thread([pipe = out_] {
    std::string ignored;
    readAll(pipe, ignored);
  });
}

void Child::kill(int sig) {
  if (process_ == nullptr || status_) return;
  TerminateProcess(process_, static_cast<UINT>(128 + sig));
  wait();
}

int Child::stop(std::chrono::milliseconds) {
  if (process_ == nullptr) return -1;
  if (status_) return *status_;
  kill(SIGTERM);
  return status_.value_or(-1);
}

std::optional<int> Child::exited() {
  if (status_ || process_ == nullptr) return status_;
  if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    status_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  }
  return status_;
}

int Child::wait() {
  if (status_ || process_ == nullptr) return status_.value_or(-1);
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  status_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  return *status_;
}

core::Result<RunResult> run(const std::vector<std::string>& argv, const ChildOptions& opts) {
  bool pipedErr = opts.stderrPath.empty() && !opts.stderrToStdout;
  void* errRead = nullptr;
  auto child = Child::start(argv, opts, pipedErr ? &errRead : nullptr);
  if (!child) return core::fail(child.error());
  RunResult r;
  // Standard error in a thread, so that neither pipe can fill up while the other is read.
  std::thread errReader;
  if (errRead != nullptr) errReader = std::thread([&r, errRead] { readAll(errRead, r.err); });
  r.out = child->readRest();
  if (errReader.joinable()) errReader.join();
  if (errRead != nullptr) CloseHandle(errRead);
  r.status = child->wait();
  return r;
}

}  // namespace testsupport
