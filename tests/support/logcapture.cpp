/*
 * Replaces the default logger with one that keeps each record as a line of text, and puts the
 * previous logger back on destruction. Nothing is passed on to the previous logger, so nested
 * captures must end in reverse order, and only the innermost one receives records.
 */
#include "support/logcapture.h"

#include <cstdio>

namespace testsupport {

struct LogCapture::Sink : core::log::Handler {
  core::log::TextHandler text{stderr};
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(core::log::Level) const override { return true; }
  void handle(const core::log::Record& r) override {
    // Formatted before the lock is taken, which then covers only the append.
    std::string line = std::string(core::log::levelName(r.level)) + " " + text.format(r);
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  std::shared_ptr<Handler> withAttrs(const core::log::Attrs&) override { return nullptr; }
  std::shared_ptr<Handler> withGroup(std::string_view) override { return nullptr; }
};

// previous_ is read before the body installs the new logger.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(core::log::defaultLogger()) {
  core::log::setDefault(core::log::Logger(sink_));
}

LogCapture::~LogCapture() {
  core::log::setDefault(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(sink_->mu);
  return sink_->lines;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
