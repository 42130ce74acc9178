// The command line of a stand-in's executable: flags with and without a value, --help, and
// usage errors in one shape ("PROGRAM: what is wrong" and "(see --help)" on standard error,
// exit status 2).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace standin {

class CommandLine {
 public:
  // usage is printed as it is for --help and -h.
  CommandLine(std::string program, std::string usage);

  // A flag without a value.
  void flag(const std::string& name, std::function<void()> set);
  // A flag followed by a value; an error from set is a usage error with its text.
  void option(const std::string& name, std::function<core::Status(const std::string&)> set);

  // Applies every argument in order. nullopt: go on; otherwise the process's exit status
  // (0 after --help, 2 after a usage error, both already printed).
  std::optional<int> parse(int argc, const char* const* argv) const;
  // Prints a usage error and returns its exit status.
  int usageError(std::string_view message) const;

 private:
  std::string program_, usage_;
  std::map<std::string, std::function<void()>, std::less<>> flags_;
  std::map<std::string, std::function<core::Status(const std::string&)>, std::less<>> options_;
};

// A non-negative whole number, all of text.
core::Result<int64_t> parseCount(std::string_view text);

}  // namespace standin
