#include "outbox/spool.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "core/strings.h"

namespace outbox {

namespace {

constexpr std::string_view kQueued = ".json";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kRejected = "rejected";
// A live write finishes in far less time; an older temporary file is a crash's leftover.
constexpr auto kTmpMaxAge = std::chrono::minutes(10);

}  // namespace

// `flush` lets one flush run at a time; `files` is held while a put writes and renames a file,
// while a sweep deletes leftovers and while a flush removes or moves the file it read, so that
// neither touches a file another one is writing.
struct Spool::Locks {
  std::mutex flush;
  std::mutex files;
};

namespace {

std::shared_ptr<Spool::Locks> locksFor(const std::string& folder) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Spool::Locks>> registry;
  std::error_code ec;
  std::string key = std::filesystem::absolute(folder, ec).lexically_normal().string();
  key = core::trimTrailingSlashes(key);
  std::lock_guard lk(mu);
  auto& slot = registry[key];
  auto locks = slot.lock();
  if (!locks) {
    locks = std::make_shared<Spool::Locks>();
    slot = locks;
  }
  return locks;
}

}  // namespace

std::vector<std::string> queued(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  auto entries = core::listDir(folder, [](std::string_view n) { return n.ends_with(kQueued); });
  if (!entries) return names;
  for (const auto& e : *entries)
    if (e.type != core::EntryType::Directory) names.push_back(e.name);
  return names;
}

Spool::Spool(std::string folder) : folder_(std::move(folder)), locks_(locksFor(folder_)) {}

Spool::~Spool() = default;

core::Status Spool::put(const std::string& name, std::string_view body) {
  if (folder_.empty()) return core::fail("no outbox configured");
  if (auto st = core::makeDirs(folder_, 0755); !st) return st;
  std::string path = core::joinPath(folder_, name);
  std::lock_guard lk(locks_->files);
  return core::writeFileAtomic(path, body, 0644, path + std::string(kTmp));
}

void Spool::sweep() {
  std::lock_guard lk(locks_->files);
  auto entries = core::listDir(folder_, [](std::string_view n) { return n.ends_with(kTmp); });
  if (!entries) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  for (const auto& e : *entries) {
    if (e.type == core::EntryType::Directory || e.type == core::EntryType::Unknown) continue;
    if (now - std::chrono::nanoseconds(e.mtimeNs) <= kTmpMaxAge) continue;
    std::error_code ec;
    std::filesystem::remove(core::joinPath(folder_, e.name), ec);
  }
}

void Spool::flush(const core::Context& ctx, size_t maxBytes, const Visit& visit) {
  if (folder_.empty()) return;
  std::lock_guard flushing(locks_->flush);
  sweep();
  for (const auto& name : queued(folder_)) {
    // A flush that is told to stop leaves the rest for the next one.
    if (ctx.done()) return;
    Item item{name, {}, {}};
    auto body = core::readFile(
        core::joinPath(folder_, name),
        {.maxBytes = maxBytes, .nonBlocking = true, .regularOnly = true, .id = &item.id});
    if (body) item.body = std::move(*body);
    const core::Result<Item> got =
        body ? core::Result<Item>(std::move(item)) : core::fail(body.error());
    if (!visit(got)) return;
  }
}

void Spool::take(const Item& item) {
  std::string path = core::joinPath(folder_, item.name);
  std::lock_guard lk(locks_->files);
  if (core::fileIDOf(path) != item.id) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void Spool::quarantine(const Item& item) {
  std::string rejected = core::joinPath(folder_, kRejected);
  if (!core::makeDirs(rejected, 0755)) return;
  std::string path = core::joinPath(folder_, item.name);
  std::lock_guard lk(locks_->files);
  if (core::fileIDOf(path) != item.id) return;
  std::error_code ec;
  std::filesystem::rename(path, core::joinPath(rejected, item.name), ec);
}

}  // namespace outbox
