// Benchmark support: what a benchmark reads about its own process and others (CPU time,
// resident anonymous memory) and a scratch folder of its own per run.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/files.h"

#include "cpu_time.h"

namespace bench {

// Resident anonymous memory (heap and stacks) of a process (0: this one), in KiB: what grows
// when something is kept. Mapped files such as a recogniser's model count as they are touched,
// not as they are kept, so they are left out.
inline long anonKiB(pid_t pid = 0) {
  auto status = core::readFile(pid ? fmt::format("/proc/{}/status", pid) : "/proc/self/status");
  if (!status) return 0;
  auto at = status->find("RssAnon:");
  return at == std::string::npos ? 0 : std::stol(status->substr(at + 8));
}

// A fresh, empty folder "qorv-bench-<bench>-<name>-<pid>" in the temporary folder.
inline std::filesystem::path scratch(const std::string& bench, const std::string& name) {
  auto p = std::filesystem::temp_directory_path() /
           fmt::format("qorv-bench-{}-{}-{}", bench, name, ::getpid());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace bench
