// A replay file's state as far as the watcher cares: it is the same file in the same state while
// both its size and its modification time stay the same.
#pragma once

#include <cstdint>

namespace tracker {

struct FileMark {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

}  // namespace tracker
