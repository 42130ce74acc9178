// The log ring: the last lines of the log, formatted for the UI's live log, with a callback
// for each new line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace core::log {

class LogBuffer : public Handler, public std::enable_shared_from_this<LogBuffer> {
 public:
  explicit LogBuffer(size_t max = 500) : max_(max) {}

  bool enabled(Level l) const override { return l >= Level::Info; }
  void handle(const Record& r) override;
  // Bound attributes and groups never reach ring lines: derived sinks are the ring itself.
  std::shared_ptr<Handler> withAttrs(const Attrs&) override { return shared_from_this(); }
  std::shared_ptr<Handler> withGroup(std::string_view) override { return shared_from_this(); }

  void setEmit(std::function<void(const std::string&)> emit);
  // A copy of the lines, oldest first.
  std::vector<std::string> tail() const;

  // "15:04:05 INFO message key=value …" in local time.
  static std::string formatLine(const Record& r);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t max_;
  std::function<void(const std::string&)> emit_;
};

}  // namespace core::log
