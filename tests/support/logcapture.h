// Captures every log line (all levels) while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // True when some line contains text.
  bool contains(const std::string& text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  core::log::Logger previous_;
};

}  // namespace testsupport
