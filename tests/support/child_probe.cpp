// A program for the child-process tests, the same on every system: each argument is a step.
//   out:TEXT  TEXT and a newline on standard output     err:TEXT  the same on standard error
//   env:NAME  "NAME=value" or "NAME unset"               exit:N    ends with exit code N
//   args      every argument after it as "[arg]", then the end (exit code 0)
//   hang      waits until it is ended from outside
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/process.h"

int main() {
  auto args = core::processArguments();
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().text().c_str());
    return 2;
  }
  for (size_t i = 1; i < args->size(); ++i) {
    const std::string& step = (*args)[i];
    auto value = step.substr(step.find(':') + 1);
    if (step.starts_with("out:")) {
      std::printf("%s\n", value.c_str());
    } else if (step.starts_with("err:")) {
      std::fprintf(stderr, "%s\n", value.c_str());
    } else if (step.starts_with("env:")) {
      const char* v = std::getenv(value.c_str());
      std::printf(v != nullptr ? "%s=%s\n" : "%s unset\n", value.c_str(), v);
    } else if (step.starts_with("exit:")) {
      return std::atoi(value.c_str());
    } else if (step == "args") {
      for (size_t j = i + 1; j < args->size(); ++j) std::printf("[%s]\n", (*args)[j].c_str());
      return 0;
    } else if (step == "hang") {
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
