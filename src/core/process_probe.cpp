// A second program for the process tests on Windows. It waits for its starter as every program
// started by startAfterExit or replaceProcess does and then, by its first argument:
//   (none)                        writes $PROBE_OUT.started, waits for its starter, and writes
//                                 "starter ended" or "starter running" to $PROBE_OUT as the
//                                 file $PROBE_STARTER_ENDED exists or not;
//   args OUT ARG...               writes its arguments after OUT to OUT as a JSON array;
//   hold PIDFILE GO ENDED         writes its process id to PIDFILE, waits until the file GO
//                                 exists, writes ENDED and ends;
//   replace MUTEX STDOUT OUT      holds the named mutex MUTEX, sends its standard output to the
//                                 file STDOUT and replaces itself with "mutex MUTEX OUT";
//   mutex MUTEX OUT               writes "free" or "held" to OUT as it finds MUTEX, and prints
//                                 "new copy" on its standard output.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/environment.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/winapi.h"

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(core::pathOf(path), ec);
}

int write(const std::string& path, const std::string& text) {
  return core::writeFileAtomic(path, text, 0644) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = core::programArguments(argc, argv);
  if (args.empty()) {
    auto out = core::getEnv("PROBE_OUT");
    auto ended = core::getEnv("PROBE_STARTER_ENDED");
    if (!out || !ended) return 2;
    // Tells the test it runs, so that the starter is ended only while this one waits.
    if (int e = write(*out + ".started", ""); e != 0) return e;
    core::awaitStarterExit();
    return write(*out, exists(*ended) ? "starter ended" : "starter running");
  }
  core::awaitStarterExit();
  const std::string& mode = args[0];
  if (mode == "args" && args.size() >= 2) {
    core::Json list = core::Json::array();
    for (size_t i = 2; i < args.size(); ++i) list.push_back(args[i]);
    return write(args[1], core::marshalJson(list));
  }
  if (mode == "hold" && args.size() == 4) {
    if (int e = write(args[1], std::to_string(core::currentProcessId())); e != 0) return e;
    while (!exists(args[2])) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return write(args[3], "ended");
  }
  if (mode == "replace" && args.size() == 4) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, core::win::widen(args[1]).c_str());
    if (mutex == nullptr) return 3;
    HANDLE out = CreateFileW(core::win::widen(args[2]).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 3;
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    auto self = core::executablePath();
    if (!self) return 3;
    auto s = core::replaceProcess(*self, {"probe", "mutex", args[1], args[3]});
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 4;
  }
  if (mode == "mutex" && args.size() == 3) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, core::win::widen(args[1]).c_str());
    bool held = mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS;
    const char line[] = "new copy\n";
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &n, nullptr);
    return write(args[2], held ? "held" : "free");
  }
  return 2;
}
