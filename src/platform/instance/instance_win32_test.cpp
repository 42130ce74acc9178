// The one-companion-per-configuration lock on Windows, across real processes.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/winapi.h"
#include "platform/instance/instance.h"
#include "support/tempdir.h"

namespace {

// One argument of a command line as the C runtime splits it: in double quotes, with the
// backslashes before a quote (or the end) doubled.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++slashes;
      continue;
    }
    out.append(ch == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(ch);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Runs the probe for a folder until its first line; a probe that holds the lock is ended
// (TerminateProcess: no chance to let go of anything), so it dies holding it.
std::string probe(const std::string& dir) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "pipe failed";
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  const std::wstring exe = core::win::widen(QORV_INSTANCE_PROBE);
  std::wstring cmd = quoted(exe) + L" " + quoted(core::win::widen(dir));
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return "start failed: " + core::win::win32ErrorText(GetLastError());
  }
  std::string line;
  char ch = 0;
  DWORD n = 0;
  while (ReadFile(readEnd, &ch, 1, &n, nullptr) && n == 1 && ch != '\n') line.push_back(ch);
  CloseHandle(readEnd);
  if (line.starts_with("held ")) TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return line;
}

class InstanceLockWin32 : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const {
    return core::utf8Of((core::pathOf(tmp_.path()) / core::pathOf(name)).make_preferred());
  }
  testsupport::TempDir tmp_{"qorv-instance"};
};

TEST_F(InstanceLockWin32, ASecondCopyGetsTheFirstOnesAnswer) {
  const std::string config = dir("Jürgen config");
  auto first = platform::InstanceLock::acquire(config, "");
  ASSERT_TRUE(first) << first.error().text();
  auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&*first);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE((*lock)->socketPath().starts_with("\\\\.\\pipe\\qorv-companion-"));
  int asked = 0;
  (*lock)->serve([&] {
    ++asked;
    return std::string("http://127.0.0.1:1234/?k=abc");
  });
  EXPECT_EQ(probe(config), "answer: http://127.0.0.1:1234/?k=abc");
  EXPECT_EQ(probe(config), "answer: http://127.0.0.1:1234/?k=abc");
  // The same folder by Windows' rules: other letter case, a trailing separator, a "." step.
  EXPECT_EQ(probe(dir("JÜRGEN CONFIG") + "\\"), "answer: http://127.0.0.1:1234/?k=abc");
  EXPECT_EQ(probe(dir(".\\Jürgen config")), "answer: http://127.0.0.1:1234/?k=abc");
  EXPECT_EQ(asked, 4);
  // Another configuration folder is another companion.
  EXPECT_TRUE(probe(dir("other")).starts_with("held "));
  // Released with its holder.
  first->emplace<std::string>();
  EXPECT_TRUE(probe(config).starts_with("held "));
}

TEST_F(InstanceLockWin32, AHolderThatWasKilledLeavesNoLockBehind) {
  const std::string config = dir("config");
  ASSERT_TRUE(probe(config).starts_with("held "));
  auto again = platform::InstanceLock::acquire(config, "");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*again));
  auto& lock = std::get<std::unique_ptr<platform::InstanceLock>>(*again);
  lock->serve([] { return std::string("fresh"); });
  EXPECT_EQ(probe(config), "answer: fresh");
}

}  // namespace
