// A second process for the instance-lock tests: takes the lock of a folder (and then holds it
// until killed, answering with a fixed text) or reports what the holder answered.
#include <chrono>
#include <cstdio>
#include <thread>
#include <variant>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "core/environment.h"
#include "core/files.h"
#include "platform/instance/instance.h"

int main(int argc, char** argv) {
  core::binaryStandardStreams();
  const auto args = core::programArguments(argc, argv);
  if (args.empty()) return 2;
  auto got = platform::InstanceLock::acquire(args[0], args.size() > 1 ? args[1] : "");
  if (!got) {
    std::printf("error: %s\n", got.error().text().c_str());
    return 1;
  }
  if (auto* answer = std::get_if<std::string>(&*got)) {
    std::printf("answer: %s\n", answer->c_str());
    return 0;
  }
  auto& lock = std::get<std::unique_ptr<platform::InstanceLock>>(*got);
  lock->serve([] { return std::string("probe-answer"); });
  std::printf("held %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
