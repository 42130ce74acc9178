/*
 * Keeps the newest log lines in memory and hands each new one to a callback. One mutex guards both
 * the lines and the callback; formatting happens before it is taken.
 */
#include "core/logbuffer.h"

#include <ctime>

#include <fmt/format.h>

#include "core/timefmt.h"

namespace core::log {

std::string LogBuffer::formatLine(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  const std::tm tm = localCalendar(t).tm;
  std::string line = fmt::format("{:02}:{:02}:{:02} {} {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 levelName(r.level), r.message);
  for (const auto& a : r.attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    line += a.value.plain();
  }
  return line;
}

void LogBuffer::handle(const Record& r) {
  std::string line = formatLine(r);
  std::function<void(const std::string&)> emit;
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    // With max_ at 500, the 501st line pushes out the oldest.
    if (lines_.size() > max_) lines_.erase(lines_.begin(), lines_.end() - static_cast<long>(max_));
    // Calling a copy after the lock is released lets the callback use tail or setEmit without
    // deadlock.
    emit = emit_;
  }
  if (emit) emit(line);
}

void LogBuffer::setEmit(std::function<void(const std::string&)> emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

std::vector<std::string> LogBuffer::tail() const {
  std::lock_guard lk(mu_);
  return lines_;
}

}  // namespace core::log
