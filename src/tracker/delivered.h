// What the watcher delivered or set aside, remembered across starts: by replay file name, in the
// state (size, modification time) the file had, whether its match reached the server ("pushed"),
// waits in the outbox ("spooled"), was refused ("rejected"), or did not decode ("failed"). A
// start sends nothing it finds here again; a file that changed is new.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tracker/mark.h"

namespace tracker {

struct Delivery {
  FileMark mark;
  std::string replayID;
  std::string state;  // "pushed", "spooled", "rejected" or "failed"
};

class DeliveredLog {
 public:
  // Loads the file at path (written like config.json: whole or not at all). A missing,
  // unreadable or broken file, and one kept for another replay folder or outbox (another server
  // or credential), give an empty log: everything is sent again, nothing fails.
  DeliveredLog(std::string path, std::string dir, std::string outbox);

  // The remembered delivery of this file in exactly this state.
  std::optional<Delivery> find(const std::string& file, const FileMark& mark) const;
  // Remembers a file's outcome.
  void record(const std::string& file, const Delivery& d);
  // A flush delivered or refused the outbox document of this name (the sanitised replay id):
  // the files whose match waited there take the new state.
  void settle(const std::string& outboxName, const std::string& state);
  // Forgets the files that are no longer there: the log stays as large as the folder.
  void keepOnly(const std::function<bool(const std::string& file)>& present);

  // Writes the file when something changed since the last write; with `soon`, only when the
  // last write is a second old or more (so that a folder of new replays does not rewrite the
  // file for each one).
  void save(bool soon = false);

  size_t size() const;

 private:
  std::string path_, dir_, outbox_;
  std::mutex writeMu_;  // one write at a time, the newest state last; taken before mu_
  mutable std::mutex mu_;
  std::map<std::string, Delivery> entries_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point lastSave_{};
};

}  // namespace tracker
