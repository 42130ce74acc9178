// The engine's name as both readers find it: either an index into the engine's table of
// hard-coded names or a stored string with a number.
#pragma once

#include <cstdint>
#include <string>

namespace wire {

struct FName {
  bool Hardcoded = false;
  uint32_t Index = 0;  // with Hardcoded
  std::string Text;    // otherwise
  uint32_t Number = 0;
};

}  // namespace wire
