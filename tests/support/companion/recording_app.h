// A shell stand-in for the companion's tests: records every event and every shell request.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "companion/app.h"

namespace testsupport {

// Events from emit() and the texts of the shell requests go into two separate lists under one
// mutex, so code under test may call in from several threads while the test looks on. The reading
// methods return copies, which stay valid when more is recorded.
class RecordingApp : public companion::App {
 public:
  struct Event {
    std::string name;
    core::Json payload;
  };

  void emit(std::string_view event, const core::Json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  void showMain() override { note("showMain"); }
  void hideMain() override { note("hideMain"); }
  void setTrayWatching(bool w) override { note(w ? "tray:watching" : "tray:idle"); }
  core::Result<std::string> pickDirectory(std::string_view title,
                                          std::string_view startAt = {}) override {
    // Recorded as "pickDirectory Title at /x", or just "pickDirectory Title" when startAt is
    // empty.
    note("pickDirectory " + std::string(title) +
         (startAt.empty() ? "" : " at " + std::string(startAt)));
    return pickResult;
  }
  core::Result<std::string> pickFile(std::string_view title,
                                     const std::vector<companion::FileFilter>&,
                                     std::string_view startAt = {}) override {
    // The filters are not recorded, so a test cannot check them through calls().
    note("pickFile " + std::string(title) + (startAt.empty() ? "" : " at " + std::string(startAt)));
    return pickResult;
  }
  core::Status openURL(std::string_view url) override {
    note("openURL " + std::string(url));
    return {};
  }
  std::vector<companion::Display> displays() override { return displayList; }
  void quit() override { note("quit"); }

  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> eventNames() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until an event with this name has been emitted `count` times in all.
  template <class Rep, class Period>
  bool waitFor(const std::string& name, size_t count, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    // The condition is checked before the first wait, so events emitted earlier count too; clear()
    // starts the count again from zero.
    return cv_.wait_for(lk, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
    calls_.clear();
  }

  // What both pickers return, by default a success with an empty string. This and displayList are
  // read without the lock, so set them before other threads make requests.
  core::Result<std::string> pickResult = std::string();
  std::vector<companion::Display> displayList;

 private:
  // Does not wake waitFor(), which looks at events only.
  void note(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
