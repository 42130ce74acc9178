/*
 * Matches arguments against two tables of callbacks that are filled before parsing, and turns the
 * outcome into nothing or an exit status. A callback runs as soon as its argument is reached, so
 * the effects of earlier arguments stand when a later one is wrong.
 */
#include "standin/command_line.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace standin {

CommandLine::CommandLine(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

void CommandLine::flag(const std::string& name, std::function<void()> set) {
  flags_[name] = std::move(set);
}

void CommandLine::option(const std::string& name,
                         std::function<core::Status(const std::string&)> set) {
  options_[name] = std::move(set);
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) const {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", usage_);
      std::fflush(stdout);
      return 0;
    }
    if (auto f = flags_.find(arg); f != flags_.end()) {
      f->second();
      continue;
    }
    auto o = options_.find(arg);
    if (o == options_.end()) return usageError(fmt::format("unknown argument {}", arg));
    // The value is whatever comes next, even if it looks like a flag: "--name --quiet" passes
    // "--quiet" to the setter.
    if (i + 1 >= argc) return usageError(fmt::format("{} needs a value", arg));
    if (auto st = o->second(argv[++i]); !st) return usageError(st.error().text());
  }
  return std::nullopt;
}

int CommandLine::usageError(std::string_view message) const {
  fmt::print(stderr, "{}: {}\n(see --help)\n", program_, message);
  return 2;
}

core::Result<int64_t> parseCount(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For "12x" from_chars reads 12 without an error but leaves end at the x; overflow is reported
  // in ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0)
    return core::failf("{} is not a count", core::quote(text));
  return n;
}

}  // namespace standin
