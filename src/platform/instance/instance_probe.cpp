// A second process for the instance-lock tests: takes the lock of a folder (and then holds it
// until killed, answering with a fixed text) or reports what the holder answered.
#include <unistd.h>

#include <cstdio>
#include <variant>

#include "platform/instance/instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto got = platform::InstanceLock::acquire(argv[1], argc > 2 ? argv[2] : "");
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
  std::printf("held %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
