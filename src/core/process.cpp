#include "core/process.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/winapi.h"
#else
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <ctime>
#endif

#include <cerrno>

#include "core/files.h"

namespace core {

#ifdef _WIN32

int currentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return failf("executable path: {}", win::win32ErrorText(GetLastError()));
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> processArguments() {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return failf("arguments: {}", win::win32ErrorText(GetLastError()));
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

bool isExecutable(const std::string& path) {
  DWORD a = GetFileAttributesW(win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

// The variable through which a program started by startAfterExit or replaceProcess learns which
// process to wait for: "<inherited handle>:<its process id>".
constexpr char kStarterVariable[] = "QORV_STARTED_AFTER";
constexpr DWORD kStarterWaitMs = 60 * 1000;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

Error win32Failure(std::string_view what, const std::string& path, DWORD code) {
  return Error(fmt::format("{} {}: {}", what, path, win::win32ErrorText(code)));
}

// An inheritable copy of h; null when h is none or cannot be copied (a child then gets none).
// GetCurrentProcess() has the value of INVALID_HANDLE_VALUE, so that one is the caller's to
// rule out.
HANDLE inheritableCopy(HANDLE h, DWORD access = 0, DWORD options = DUPLICATE_SAME_ACCESS) {
  if (h == nullptr) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, access, TRUE, options))
    return nullptr;
  return copy;
}

// This process's environment with the starter variable set to `starter` (removed when empty),
// as the sorted block CreateProcessW takes.
std::wstring environmentBlock(const std::string& starter) {
  const std::wstring name = win::widen(kStarterVariable);
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring_view var(p);
      bool ours = var.size() > name.size() && var[name.size()] == L'=' &&
                  CompareStringOrdinal(var.data(), static_cast<int>(name.size()), name.data(),
                                       static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      if (!ours) vars.emplace_back(var);
    }
    FreeEnvironmentStringsW(block);
  }
  if (!starter.empty()) vars.push_back(name + L"=" + win::widen(starter));
  // Windows keeps the block sorted by name, without regard to case.
  auto nameOf = [](const std::wstring& v) {
    size_t eq = v.find(L'=', 1);  // names of drive variables start with "="
    return std::wstring_view(v).substr(0, eq == std::wstring::npos ? v.size() : eq);
  };
  std::stable_sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) {
    auto x = nameOf(a), y = nameOf(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& v : vars) out += v + L'\0';
  out += L'\0';
  return out;
}

struct SpawnOptions {
  bool nullStreams = false;  // the standard streams on the null device, else this process's
  bool detached = false;     // no console and a process group of its own
  HANDLE waitFor = nullptr;  // an inheritable process handle the program waits for
};

// Starts path with argv, inheriting only the standard streams and opts.waitFor.
Result<PROCESS_INFORMATION> spawn(const std::string& path, const std::vector<std::string>& argv,
                                  const SpawnOptions& opts) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(path);
  std::wstring cmdline = win::commandLine(args);

  HANDLE streams[3] = {};
  std::vector<std::unique_ptr<Handle>> owned;
  if (opts.nullStreams) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto& nul = *owned.emplace_back(std::make_unique<Handle>(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr)));
    if (!nul) return fail(win32Failure("open", "NUL", GetLastError()));
    for (auto& s : streams) s = nul.get();
  } else {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE originals[3] = {};
    for (int i = 0; i < 3; ++i) {
      originals[i] = GetStdHandle(ids[i]);
      if (originals[i] == INVALID_HANDLE_VALUE) originals[i] = nullptr;
      // Output and error are often one handle: it is copied once.
      for (int j = 0; j < i; ++j)
        if (originals[j] == originals[i] && streams[j] != nullptr) streams[i] = streams[j];
      if (streams[i] == nullptr) {
        streams[i] = inheritableCopy(originals[i]);
        if (streams[i] != nullptr) owned.push_back(std::make_unique<Handle>(streams[i]));
      }
    }
  }

  // Only these handles reach the program, whatever else of this process is inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE h : streams)
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  if (opts.waitFor != nullptr) inherited.push_back(opts.waitFor);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return fail(win32Failure("start", path, GetLastError()));
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { DeleteProcThreadAttributeList(list); }
  } attrsGuard{attrs};
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return fail(win32Failure("start", path, GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams[0];
  si.StartupInfo.hStdOutput = streams[1];
  si.StartupInfo.hStdError = streams[2];
  si.lpAttributeList = attrs;

  std::string starter;
  if (opts.waitFor != nullptr)
    starter =
        fmt::format("{}:{}", reinterpret_cast<uintptr_t>(opts.waitFor), GetProcessId(opts.waitFor));
  std::wstring env = environmentBlock(starter);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (opts.detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  if (opts.nullStreams) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(win::widen(path).c_str(), cmdline.data(), nullptr, nullptr,
                      inherited.empty() ? FALSE : TRUE, flags, env.data(), nullptr, &si.StartupInfo,
                      &pi))
    return fail(win32Failure("start", path, GetLastError()));
  return pi;
}

// A handle to process pid that the program started next inherits and waits on; null with no
// error when the process has already ended.
Result<HANDLE> waitHandleFor(int pid) {
  constexpr DWORD kAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  if (static_cast<DWORD>(pid) == GetCurrentProcessId()) {
    HANDLE self = inheritableCopy(GetCurrentProcess(), kAccess, 0);
    if (self == nullptr)
      return failf("wait for process {}: {}", pid, win::win32ErrorText(GetLastError()));
    return self;
  }
  HANDLE h = OpenProcess(kAccess, TRUE, static_cast<DWORD>(pid));
  if (h != nullptr) return h;
  DWORD e = GetLastError();
  if (e == ERROR_INVALID_PARAMETER) return nullptr;  // no such process
  return failf("wait for process {}: {}", pid, win::win32ErrorText(e));
}

}  // namespace

int runQuietly(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  auto pi = spawn(argv[0], argv, {.nullStreams = true});
  if (!pi) return -1;
  Handle process(pi->hProcess), thread(pi->hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return -1;
  // Codes with the high bit set are exceptions that ended the program (0xC0000005 and the like).
  return code > 0x7fffffff ? -1 : static_cast<int>(code);
}

Status startAfterExit(const std::string& exe, int pid) {
  auto wait = waitHandleFor(pid);
  if (!wait) return fail(wait.error().wrap(fmt::format("start {}", exe)));
  Handle waitFor(*wait);
  auto pi = spawn(exe, {exe}, {.detached = true, .waitFor = waitFor.get()});
  if (!pi) return fail(pi.error());
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

Status replaceProcess(const std::string& path, const std::vector<std::string>& args) {
  auto wait = waitHandleFor(currentProcessId());
  if (!wait) return fail(wait.error().wrap(fmt::format("exec {}", path)));
  Handle waitFor(*wait);
  auto pi = spawn(path, args, {.waitFor = waitFor.get()});
  if (!pi) return fail(pi.error().wrap("exec"));
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  // As after exec, nothing of this program runs on: no destructor, no exit handler. What was
  // written to the standard streams reaches them first; the exit status is 0.
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 0);
  return failf("exec {}: this process did not end", path);
}

void awaitStarterExit() {
  auto value = getEnv(kStarterVariable);
  if (!value) return;
  setEnv(kStarterVariable, std::nullopt);  // not handed on to what this program starts
  uintptr_t handle = 0;
  DWORD pid = 0;
  auto colon = value->find(':');
  if (colon == std::string::npos ||
      std::from_chars(value->data(), value->data() + colon, handle).ec != std::errc() ||
      std::from_chars(value->data() + colon + 1, value->data() + value->size(), pid).ec !=
          std::errc())
    return;
  // Only a process handle for that very process is waited on: a value that did not come with an
  // inherited handle names something else or nothing.
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (pid == 0 || GetProcessId(h) != pid) return;
  WaitForSingleObject(h, kStarterWaitMs);
  CloseHandle(h);
}

#else

int currentProcessId() {
  return static_cast<int>(::getpid());
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::vector<std::string>> processArguments() {
  auto raw = readFile("/proc/self/cmdline");
  if (!raw) return fail(raw.error());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool isExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

int runQuietly(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  // Prepared before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status startAfterExit(const std::string& exe, int pid) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls
  // are allowed, because other threads of this process may hold locks.
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return fail(pathError("open", "/dev/null", errno));

  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    ::close(devnull);
    return failf("start {}: fork: {}", exe, errnoText(e));
  }
  if (first == 0) {
    // The intermediate child exits at once, so the starter is adopted by init and the caller
    // never keeps a zombie.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::dup2(devnull, 0);
    // Sockets, locks and pipes of the running process must not live on in the new one (a
    // single-instance lock would see them).
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    timespec tick{0, 100 * 1000 * 1000};
    for (int i = 0; i < 600; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) break;
      ::nanosleep(&tick, nullptr);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

Status replaceProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  std::string name = path;
  if (argv.empty()) argv.push_back(name.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return fail(pathError("exec", path, errno));
}

// The program started here waits in its starter's place (startAfterExit forks one).
void awaitStarterExit() {}

#endif

}  // namespace core
