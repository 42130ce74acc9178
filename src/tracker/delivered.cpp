/*
 * Keeps each replay file's outcome in a map and mirrors it to a JSON file. The constructor fills
 * the map from that file; record, settle and keepOnly change it under mu_ and set dirty_, and
 * nothing reaches the disk until save is called. save copies the map under the lock and writes the
 * copy after releasing it, so lookups do not wait for the disk.
 */
#include "tracker/delivered.h"

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "tracker/pusher.h"

namespace tracker {

namespace {

// A folder of thousands of replays keeps well below this; anything larger is not ours.
constexpr size_t kMaxFile = 16 << 20;
constexpr auto kSaveEvery = std::chrono::seconds(1);

bool knownState(const std::string& s) {
  return s == "pushed" || s == "spooled" || s == "rejected" || s == "failed";
}

}  // namespace

DeliveredLog::DeliveredLog(std::string path, std::string dir, std::string outbox)
    : path_(std::move(path)), dir_(std::move(dir)), outbox_(std::move(outbox)) {
  auto data = core::readFile(path_, kMaxFile);
  if (!data) {
    // A file that does not exist yet is the normal first start and is not worth a warning.
    if (core::errnoOf(data.error()) != ENOENT)
      core::log::warn("delivered replays not read; sending again", {{"err", data.error()}});
    return;
  }
  auto j = core::parseJson(*data);
  if (!j || !j->is_object()) {
    core::log::warn("delivered replays file is broken; sending again", {{"file", path_}});
    return;
  }
  // Kept for another folder or another server and credential: none of it holds here.
  if (core::jsonText(*j, "dir") != dir_ || core::jsonText(*j, "outbox") != outbox_) return;
  auto list = j->find("replays");
  if (list == j->end() || !list->is_array()) return;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    std::string file = core::jsonText(e, "file");
    // The fallback size of -1 makes the check below drop an entry without a usable size.
    Delivery d{{core::jsonInt(e, "size", -1), core::jsonInt(e, "mtime_ns")},
               core::jsonText(e, "replay_id"),
               core::jsonText(e, "state")};
    if (file.empty() || d.mark.size < 0 || !knownState(d.state)) continue;
    entries_[file] = std::move(d);
  }
}

std::optional<Delivery> DeliveredLog::find(const std::string& file, const FileMark& mark) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(file);
  if (it == entries_.end() || !(it->second.mark == mark)) return std::nullopt;
  return it->second;
}

void DeliveredLog::record(const std::string& file, const Delivery& d) {
  std::lock_guard lk(mu_);
  entries_[file] = d;
  dirty_ = true;
}

// Only "spooled" entries change, and several files may share one replay id. Entries keep the raw
// id, so it is sanitised here to compare with the outbox name.
void DeliveredLog::settle(const std::string& outboxName, const std::string& state) {
  std::lock_guard lk(mu_);
  for (auto& [file, d] : entries_) {
    if (d.state == "spooled" && sanitiseName(d.replayID) == outboxName) {
      d.state = state;
      dirty_ = true;
    }
  }
}

// `present` runs while mu_ is held, so it must not call back into this log: the mutex is not
// recursive.
void DeliveredLog::keepOnly(const std::function<bool(const std::string& file)>& present) {
  std::lock_guard lk(mu_);
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& kv) { return !present(kv.first); });
  if (entries_.size() != before) dirty_ = true;
}

size_t DeliveredLog::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void DeliveredLog::save(bool soon) {
  std::lock_guard writing(writeMu_);
  core::Json j = core::Json::object();
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    // A save skipped for being too soon leaves dirty_ set, so a later call still writes the
    // change.
    if (!dirty_ || (soon && now - lastSave_ < kSaveEvery)) return;
    // Cleared before the write and under mu_: a record that arrives while the file is being
    // written sets it again and is not lost.
    dirty_ = false;
    // Moves on even if the write then fails, so retries with `soon` are also at least a second
    // apart.
    lastSave_ = now;
    j["dir"] = dir_;
    j["outbox"] = outbox_;
    core::Json list = core::Json::array();
    for (const auto& [file, d] : entries_) {
      list.push_back({{"file", file},
                      {"size", d.mark.size},
                      {"mtime_ns", d.mark.mtimeNs},
                      {"replay_id", d.replayID},
                      {"state", d.state}});
    }
    j["replays"] = std::move(list);
  }
  // Written outside the state's lock; writeMu_ keeps an older state from landing last.
  core::Status st;
  // The folder as the system separates names (Windows paths may use backslashes only).
  if (auto dir = core::pathOf(path_).parent_path(); !dir.empty())
    st = core::makeDirs(core::utf8Of(dir), 0700);
  // Tried only when the folder step succeeded; a path without a folder part skips that step.
  if (st) st = core::writeFileAtomic(path_, core::marshalJson(j), 0600);
  if (!st) {
    core::log::warn("delivered replays not saved", {{"err", st.error()}});
    std::lock_guard lk(mu_);
    // The change is still only in memory, so the next save has to try again.
    dirty_ = true;
  }
}

}  // namespace tracker
