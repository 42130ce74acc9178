// Test support: hooks that record what the transcription engine reported, and waits for a state
// the hooks announce.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scribe/engine.h"

namespace testsupport {

// Every hook of the transcription engine, recorded; waits for what they report.
class ScribeRecorder {
 public:
  // Every hook except Level appends one line ("delivered 2 0 0", "spooled <cause>",
  // "state true connected dev", "error stt: <text>", "utterance 3 <body>"); Level counts.
  scribe::Hooks hooks() {
    scribe::Hooks h;
    h.Level = [this](double v) {
      std::lock_guard lk(mu_);
      ++levels_;
      if (v > maxLevel_) maxLevel_ = v;
      cv_.notify_all();
    };
    h.Utterance = [this](const scribe::Utterance& u) {
      add(fmt::format("utterance {} {}", u.Seq, u.Body));
      std::lock_guard lk(mu_);
      utterances_.push_back(u);
    };
    h.Delivered = [this](int64_t s, int64_t d, int64_t x) {
      add(fmt::format("delivered {} {} {}", s, d, x));
    };
    h.Spooled = [this](const core::Error& e) { add("spooled " + e.text()); };
    h.State = [this](const scribe::State& s) {
      add(fmt::format("state {} {} {}", s.Capturing, s.STT, s.Device));
    };
    h.Error = [this](const std::string& stage, const core::Error& e) {
      add(fmt::format("error {}: {}", stage, e.text()));
    };
    return h;
  }

  // Forgets everything recorded so far.
  void reset() {
    std::lock_guard lk(mu_);
    lines_.clear();
    utterances_.clear();
    levels_ = 0;
    maxLevel_ = 0;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<scribe::Utterance> utterances() const {
    std::lock_guard lk(mu_);
    return utterances_;
  }
  int levels() const {
    std::lock_guard lk(mu_);
    return levels_;
  }
  double maxLevel() const {
    std::lock_guard lk(mu_);
    return maxLevel_;
  }
  // Lines that start with prefix.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Waits until pred holds over the lines; false after `limit` (a safety net, not a timing).
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(lines_); });
  }
  bool waitForLine(const std::string& prefix,
                   std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return waitFor(
        [&](const std::vector<std::string>& ls) {
          for (auto& l : ls)
            if (l.starts_with(prefix)) return true;
          return false;
        },
        limit);
  }
  bool waitForLevels(int n, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return levels_ >= n; });
  }

 private:
  void add(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<scribe::Utterance> utterances_;
  int levels_ = 0;
  double maxLevel_ = 0;
};

}  // namespace testsupport
