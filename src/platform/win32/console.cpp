#include "platform/win32/console.h"

#include <windows.h>

#include <cstdio>

namespace platform::win32 {

namespace {

bool given(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void useGivenStandardStreams() {
  const bool out = given(STD_OUTPUT_HANDLE);
  const bool err = given(STD_ERROR_HANDLE);
  if (out && err) return;
  // Fails when the parent has no console (Explorer, a service): then there is nowhere to write.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C library bound its streams at start-up, when there was no console yet.
  if (!out) std::freopen("CONOUT$", "w", stdout);
  if (!err) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace platform::win32
