// Benchmark support: the CPU time this process has used so far, read the same way on Linux and
// on Windows, so that one benchmark built for both compares the two runs by what they cost
// rather than by how long the (shared, loaded) machine took.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#else
#include <time.h>
#endif

namespace bench {

// User and system CPU time of this process so far (all its threads), in seconds.
inline double cpuSeconds() {
#ifdef _WIN32
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // FILETIME counts 100 ns units.
  auto seconds = [](const FILETIME& t) {
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
#endif
}

}  // namespace bench
