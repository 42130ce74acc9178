#include "core/process.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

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

int runQuietly(const std::vector<std::string>&) {
  return -1;
}

Status startAfterExit(const std::string&, int) {
  return fail("starting a program after this one ends is not available on Windows");
}

Status replaceProcess(const std::string& path, const std::vector<std::string>&) {
  return failf("exec {}: a Windows process cannot replace itself", path);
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

#endif

}  // namespace core
