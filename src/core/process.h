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

// Programs started by startAfterExit and replaceProcess inherit only the standard streams. On
// Windows they are started at once and wait themselves (awaitStarterExit), given a handle to
// the process they follow; a process id alone could name another process by the time they look.

// Starts exe (no arguments, detached) once process pid no longer exists; gives up waiting after
// a minute and starts it anyway. A pid that names no process starts it at once.
Status startAfterExit(const std::string& exe, int pid);

// Replaces this process with path run with args (args[0] the program name). Returns only on
// failure. On Windows, which cannot replace a process's program, the new program starts with
// this one's standard streams and console and this process ends at once with status 0, running
// no destructor or exit handler, as exec leaves nothing of it; the new program has another
// process id and waits for this one to end before it goes on (so a lock this one holds, such as
// the single-instance mutex, is free when it looks).
Status replaceProcess(const std::string& path, const std::vector<std::string>& args);

// Called first thing in main() by every program that startAfterExit or replaceProcess may
// start: on Windows, waits until the process it follows has ended (at most a minute); returns
// at once when it follows none, and on Linux, where the starter does the waiting.
void awaitStarterExit();

}  // namespace core
