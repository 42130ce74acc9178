// This process and the programs it starts: its identity, its executable and arguments, starting
// another program and replacing this one.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace core {

// This process's id.
int currentProcessId();
// The running executable's absolute path as the system names it (on Linux, from /proc/self/exe;
// a file replaced since the start reads "<path> (deleted)").
Result<std::string> executablePath();
// This process's arguments, the program name first.
Result<std::vector<std::string>> processArguments();

// True when path names a file this process may execute.
bool isExecutable(const std::string& path);

// Runs argv (argv[0] a path) with the standard streams on the null device and waits for it;
// its exit status, or -1 when it could not be started or did not exit normally.
int runQuietly(const std::vector<std::string>& argv);

// Starts exe (no arguments, detached, only the standard streams inherited) once process pid no
// longer exists; gives up waiting after a minute and starts it anyway.
Status startAfterExit(const std::string& exe, int pid);

// Replaces this process with path run with args (args[0] the program name). Returns only on
// failure.
Status replaceProcess(const std::string& path, const std::vector<std::string>& args);

}  // namespace core
