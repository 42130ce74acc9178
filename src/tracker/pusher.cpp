#include "tracker/pusher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "serverapi/serverapi.h"

namespace tracker {

namespace {

constexpr std::string_view kStream = "/fortnite/match";
// Spool files are written under this suffix and renamed; leftovers of a killed process are
// removed once they are this old.
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr auto kTmpMaxAge = std::chrono::minutes(10);

// A file's identity, to tell whether the name still holds the file that was read.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

std::optional<FileID> idOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// Reads a whole outbox file and notes which file it was.
core::Result<std::pair<std::string, FileID>> readOutboxFile(const std::string& path) {
  // Non-blocking, so that a named pipe in the folder cannot stall the flush.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(core::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return core::fail(core::pathError("read", path, e));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::fail(core::pathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::pair{std::move(data), FileID{st.st_dev, st.st_ino}};
}

bool isDir(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Per outbox folder: `flush` lets one flush run at a time; `files` is held briefly while a spool
// renames a file into place and while a flush removes or moves the file it posted, so that a
// document spooled under the same name during the post is never the one removed.
struct Pusher::Locks {
  std::mutex flush;
  std::mutex files;
};

namespace {

std::shared_ptr<Pusher::Locks> locksFor(const std::string& outbox);

}  // namespace

std::string PermanentError::text() const {
  return fmt::format("push rejected ({}): {}", status, body);
}

std::string sanitiseName(std::string_view replayID) {
  std::string out(replayID);
  for (char& c : out) {
    bool keep = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!keep) c = '_';
  }
  return out;
}

Pusher::Pusher(std::string base, std::string token, std::string outbox, Hooks hooks)
    : base_(serverapi::BaseURL(base)),
      token_(std::move(token)),
      outbox_(std::move(outbox)),
      client_(std::make_unique<core::http::Client>()),
      hooks_(std::move(hooks)),
      locks_(locksFor(outbox_)) {}

Pusher::~Pusher() = default;

std::expected<void, PostFailure> Pusher::post(const core::Context& ctx, const std::string& body) {
  std::vector<std::string> secrets{token_};
  auto resp = serverapi::PostJSON(*client_, ctx, serverapi::HookURL(base_, token_, kStream), body,
                                  serverapi::kMatchTimeout, serverapi::kFailedBodyMax, secrets);
  if (!resp) return std::unexpected(PostFailure{resp.error(), std::nullopt});
  if (serverapi::OK(*resp)) return {};
  int s = resp->status;
  if (s >= 400 && s <= 499 && s != 429) {
    PermanentError p{s, serverapi::Mask(serverapi::TrimSpace(resp->body), secrets)};
    return std::unexpected(PostFailure{core::Error(p.text()), p});
  }
  return std::unexpected(PostFailure{serverapi::StatusError("push", *resp, secrets), std::nullopt});
}

core::Status Pusher::spool(const std::string& name, const std::string& body) {
  if (outbox_.empty()) return core::fail("no outbox configured");
  if (auto st = core::makeDirs(outbox_, 0755); !st) return st;
  std::string path = outbox_ + "/" + name + ".json";
  std::lock_guard lk(locks_->files);
  return core::writeFileAtomic(path, body, 0644, path + std::string(kTmpSuffix));
}

core::Status Pusher::Send(const core::Context& ctx, const fortnite::MatchDoc& doc) {
  std::string body = doc.toJson();
  auto posted = post(ctx, body);
  if (posted) {
    if (hooks_.Pushed) hooks_.Pushed(doc.ReplayID);
    return {};
  }
  const core::Error& postErr = posted.error().err;
  if (auto st = spool(sanitiseName(doc.ReplayID), body); !st) {
    return core::fail(core::Error(fmt::format("{} (and could not spool it: {})", postErr.text(),
                                              serverapi::Mask(st.error().text(), {token_})),
                                  postErr));
  }
  core::log::warn("match kept for retry", {{"replay", doc.ReplayID}, {"err", postErr}});
  if (hooks_.Spooled) hooks_.Spooled(doc.ReplayID, postErr);
  return {};
}

std::pair<int, int> Pusher::Flush(const core::Context& ctx) {
  if (!Enabled() || outbox_.empty()) return {0, 0};
  std::lock_guard flushing(locks_->flush);

  std::vector<std::string> names;
  if (DIR* d = ::opendir(outbox_.c_str())) {
    auto now = std::chrono::system_clock::now();
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || isDir(outbox_, e)) continue;
      if (n.ends_with(".json")) {
        names.emplace_back(n);
      } else if (n.ends_with(std::string(".json") + std::string(kTmpSuffix))) {
        // A spool interrupted by a crash; a live spool finishes in far less time.
        std::string p = outbox_ + "/" + std::string(n);
        struct stat st {};
        std::lock_guard lk(locks_->files);
        if (::stat(p.c_str(), &st) == 0 &&
            now - std::chrono::system_clock::from_time_t(st.st_mtime) > kTmpMaxAge)
          ::unlink(p.c_str());
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());

  int sent = 0, failed = 0;
  for (const auto& name : names) {
    std::string path = outbox_ + "/" + name;
    auto file = readOutboxFile(path);
    if (!file) {
      ++failed;
      continue;
    }
    const auto& [body, id] = *file;
    auto posted = post(ctx, body);
    std::string stem = name.substr(0, name.size() - 5);
    if (posted) {
      {
        std::lock_guard lk(locks_->files);
        if (idOf(path) == id) ::unlink(path.c_str());
      }
      if (hooks_.Pushed) hooks_.Pushed(stem);
      ++sent;
      continue;
    }
    const PostFailure& f = posted.error();
    if (f.permanent) {
      std::string rejected = outbox_ + "/rejected";
      if (core::makeDirs(rejected, 0755)) {
        std::lock_guard lk(locks_->files);
        if (idOf(path) == id) (void)::rename(path.c_str(), (rejected + "/" + name).c_str());
      }
      core::log::warn("match rejected by the server", {{"file", name}, {"err", f.err}});
      if (hooks_.Rejected) hooks_.Rejected(name, f.permanent->status, f.permanent->body);
    } else {
      core::log::warn("match still undelivered", {{"file", name}, {"err", f.err}});
    }
    ++failed;
  }
  if (sent + failed > 0 && hooks_.Flushed) hooks_.Flushed(sent, failed);
  return {sent, failed};
}

namespace {

std::shared_ptr<Pusher::Locks> locksFor(const std::string& outbox) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Pusher::Locks>> registry;
  std::error_code ec;
  std::string key = std::filesystem::absolute(outbox, ec).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard lk(mu);
  auto& slot = registry[key];
  auto locks = slot.lock();
  if (!locks) {
    locks = std::make_shared<Pusher::Locks>();
    slot = locks;
  }
  return locks;
}

}  // namespace

}  // namespace tracker
