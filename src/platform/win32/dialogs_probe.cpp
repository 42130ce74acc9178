// A file or folder dialog in a process of its own: `dialogs_probe folder|file <start>` prints
// "ready", then "picked: <path>" (empty when cancelled) or "error: <text>".
#include <cstdio>

#include "core/environment.h"
#include "core/files.h"
#include "platform/win32/dialogs.h"

int main(int argc, char** argv) {
  core::binaryStandardStreams();
  const auto args = core::programArguments(argc, argv);
  if (args.size() < 2) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  auto got =
      args[0] == "folder"
          ? platform::win32::pickDirectory("Pick the demos directory", args[1])
          : platform::win32::pickFile("Pick the Oodle DLL",
                                      {{"Oodle DLL (oo2core_*_win64.dll)", {"*.dll"}}}, args[1]);
  if (!got) {
    std::printf("error: %s\n", got.error().text().c_str());
    return 1;
  }
  std::printf("picked: %s\n", got->c_str());
  return 0;
}
