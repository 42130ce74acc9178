// The process environment as UTF-8 texts (the system's own form on Windows is UTF-16).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core {

// The variable's value; none when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// The variable's value when set and not empty, else none.
std::optional<std::string> getEnvNonEmpty(const std::string& name);
// Sets (value given) or removes (none) a variable of this process.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// The program's arguments after its name, as UTF-8 (Windows hands main() the ANSI code page's
// form; the UTF-16 command line is read instead).
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace core
