// The standard streams of a program built for the GUI subsystem (no console window of its own):
// it writes its output where it was started to write it, as a console program would.
#pragma once

namespace platform::win32 {

// Standard output and error as the program was given them: handles it was started with (a pipe,
// a file, a console) are used as they are; a stream without one goes to the console of the
// program that started it when that program has one (cmd, PowerShell). Started from Explorer
// there is neither, and nothing is shown: writes to such a stream are dropped. Called once at
// the start, before anything is written.
void useGivenStandardStreams();

}  // namespace platform::win32
