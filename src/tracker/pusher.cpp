/*
 * Delivers match documents to the server and keeps the ones that fail in an outbox folder. Send
 * posts one document and spools it as a .json file if the post fails; Flush goes through that
 * folder later, posts the files again, deletes accepted ones and moves permanent refusals to a
 * rejected subfolder. Both rely on post to tell success, permanent failure and retryable failure
 * apart. Pushers with the same outbox path share their locks through a registry, so spooling and
 * flushing can run on different threads.
 */
#include "tracker/pusher.h"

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
#include "core/strings.h"
#include "serverapi/serverapi.h"

namespace tracker {

namespace {

constexpr std::string_view kStream = "/fortnite/match";
// Spool files are written under this suffix and renamed; leftovers of a killed process are
// removed once they are this old.
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr auto kTmpMaxAge = std::chrono::minutes(10);

// Device and inode identify the file itself rather than its name, so a file renamed over the path
// gives another id. A failed stat gives nullopt, which equals no id, and callers then leave the
// path alone.
std::optional<core::FileID> idOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return core::FileID{st.st_dev, st.st_ino};
}

}  // namespace

// Per outbox folder: `flush` lets one flush run at a time; `files` is held briefly while a spool
// renames a file into place and while a flush removes or moves the file it posted, so that a
// document spooled under the same name during the post is never the one removed.
struct Pusher::Locks {
  // Flush takes this one first and files inside it; spool takes only files. No post runs with
  // files held, so a slow server does not hold up a spool.
  std::mutex flush;
  std::mutex files;
};

namespace {

std::shared_ptr<Pusher::Locks> locksFor(const std::string& outbox);

}  // namespace

std::string PermanentError::text() const {
  return fmt::format("push rejected ({}): {}", status, body);
}

// Turns an id into a file name of the same length: "a/b c" becomes "a_b_c", so a slash cannot
// point outside the outbox. Each byte is judged alone, so a two-byte UTF-8 character becomes two
// underscores.
std::string sanitiseName(std::string_view replayID) {
  std::string out(replayID);
  for (char& c : out) {
    bool keep = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!keep) c = '_';
  }
  return out;
}

// locks_ is computed from the member outbox_, as the parameter has been moved from by then;
// outbox_ must therefore stay declared before locks_.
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
  // Without a response nothing is known about the document, so the failure stays retryable.
  if (!resp) return std::unexpected(PostFailure{resp.error(), std::nullopt});
  if (serverapi::OK(*resp)) return {};
  int s = resp->status;
  // Reported in addition to the result: 401 and 403 also go through the permanent branch below.
  if ((s == 401 || s == 403) && hooks_.Refused)
    hooks_.Refused(s, serverapi::Mask(core::trimSpace(resp->body), secrets));
  // A 4xx means the same body would be refused again, except 429, which asks for a later try. So
  // 404 is permanent, while 429, 503 and even 201 are retried.
  if (s >= 400 && s <= 499 && s != 429) {
    PermanentError p{s, serverapi::Mask(core::trimSpace(resp->body), secrets)};
    return std::unexpected(PostFailure{core::Error(p.text()), p});
  }
  return std::unexpected(PostFailure{serverapi::StatusError("push", *resp, secrets), std::nullopt});
}

core::Status Pusher::spool(const std::string& name, const std::string& body) {
  if (outbox_.empty()) return core::fail("no outbox configured");
  if (auto st = core::makeDirs(outbox_, 0755); !st) return st;
  std::string path = outbox_ + "/" + name + ".json";
  std::lock_guard lk(locks_->files);
  // The temporary name, such as a.json.tmp, has the ending that Flush looks for when it clears
  // leftovers.
  return core::writeFileAtomic(path, body, 0644, path + std::string(kTmpSuffix));
}

core::Status Pusher::Send(const core::Context& ctx, const fortnite::MatchDoc& doc) {
  std::string body = doc.toJson();
  auto posted = post(ctx, body);
  if (posted) {
    core::log::info("match delivered", {{"replay_id", doc.ReplayID}});
    if (hooks_.Pushed) hooks_.Pushed(doc.ReplayID);
    return {};
  }
  const core::Error& postErr = posted.error().err;
  // Permanent refusals are spooled too; the next flush sorts them into the rejected folder. Once
  // the document is on disk Send returns success, and only a failed spool makes it an error.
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
  // A second caller waits here for the running flush and then makes its own pass.
  std::lock_guard flushing(locks_->flush);

  // Names are collected before the first post, so a document spooled under a new name meanwhile
  // waits for the next flush. A folder that cannot be listed gives no names and the result {0, 0}.
  std::vector<std::string> names;
  if (auto entries = core::listDir(outbox_)) {
    auto now = std::chrono::system_clock::now();
    for (const auto& e : *entries) {
      std::string_view n = e.name;
      if (e.type == core::EntryType::Directory) continue;
      if (n.ends_with(".json")) {
        names.emplace_back(n);
      } else if (n.ends_with(std::string(".json") + std::string(kTmpSuffix))) {
        // A spool interrupted by a crash; a live spool finishes in far less time.
        std::string p = outbox_ + "/" + std::string(n);
        struct stat st {};
        // Held over both the age check and the removal, so a spool in this process cannot write
        // the same temporary file in between.
        std::lock_guard lk(locks_->files);
        if (::stat(p.c_str(), &st) == 0 &&
            now - std::chrono::system_clock::from_time_t(st.st_mtime) > kTmpMaxAge)
          ::unlink(p.c_str());
      }
    }
  }

  int sent = 0, failed = 0;
  for (const auto& name : names) {
    // Quit ends a flush between files; what is left stays in the outbox for the next one.
    if (ctx.done()) break;
    std::string path = outbox_ + "/" + name;
    // Non-blocking, so that a named pipe in the folder cannot stall the flush.
    core::FileID id;
    // id records which file was read, for the comparison after the post.
    auto file = core::readFile(path, {.nonBlocking = true, .regularOnly = true, .id = &id});
    if (!file) {
      // An unreadable file counts as failed and stays where it is.
      ++failed;
      continue;
    }
    const std::string& body = *file;
    auto posted = post(ctx, body);
    // Cuts the five characters of ".json": a.json gives a. This is the sanitised name, which can
    // differ from the original replay id.
    std::string stem = name.substr(0, name.size() - 5);
    if (posted) {
      {
        std::lock_guard lk(locks_->files);
        // If a newer document was spooled under this name during the post, the ids differ and the
        // new file stays for the next flush.
        if (idOf(path) == id) ::unlink(path.c_str());
      }
      core::log::info("match delivered", {{"replay_id", stem}, {"from", "outbox"}});
      if (hooks_.Pushed) hooks_.Pushed(stem);
      ++sent;
      continue;
    }
    const PostFailure& f = posted.error();
    if (f.permanent) {
      std::string rejected = outbox_ + "/rejected";
      // If the folder cannot be made, the file stays in the outbox and is posted again next time.
      // Once moved it is out of reach, since the listing skips directories.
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
  // Stays silent when no file was tried, so an idle outbox causes no reports.
  if (sent + failed > 0 && hooks_.Flushed) hooks_.Flushed(sent, failed);
  return {sent, failed};
}

namespace {

// The registry holds weak pointers, so the locks live only as long as some Pusher uses them; an
// expired entry is filled again on the next request.
std::shared_ptr<Pusher::Locks> locksFor(const std::string& outbox) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Pusher::Locks>> registry;
  std::error_code ec;
  std::string key = std::filesystem::absolute(outbox, ec).lexically_normal().string();
  // Different spellings must give one key: with /w as the working directory, "out", "./out" and
  // "out/" all become /w/out. Normalising keeps a final slash, hence this extra step.
  key = core::trimTrailingSlashes(key);
  std::lock_guard lk(mu);
  auto& slot = registry[key];
  // Null for a new entry as well as an expired one. Lookup and creation share mu, so two
  // constructors cannot end up with different locks for one folder.
  auto locks = slot.lock();
  if (!locks) {
    locks = std::make_shared<Pusher::Locks>();
    slot = locks;
  }
  return locks;
}

}  // namespace

}  // namespace tracker
