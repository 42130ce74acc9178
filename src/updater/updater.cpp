/*
 * Finds a newer release, downloads and verifies it, and puts it in place of the executable.
 * check() fetches the manifest and compares versions; install() takes the install lock and lets
 * installLocked() stream the artifact to a staging file, verify it and commit; restart() then
 * starts the new program. installLatest() chains the three, while run() repeats check and install
 * on a timer and leaves the restart to others. installMu_ admits one install at a time, and mu_
 * guards installed_. Failures inside these steps are sent out as error events through reported().
 */
#include "updater/updater.h"

#include "core/http.h"
#include "core/log.h"
#include "updater/replace.h"

namespace updater {

namespace {

// A hard ceiling for builds whose size the manifest does not announce.
constexpr int64_t kMaxArtifactBytes = int64_t{1} << 30;

// Reports progress at most once per whole percent (or per MiB when the total is unknown).
class ProgressThrottle {
 public:
  // Keeps a reference to fn, so the callback must outlive the throttle.
  ProgressThrottle(const ProgressFn& fn, int64_t total) : fn_(fn), total_(total) {}
  void setTotal(int64_t t) {
    // The first positive total wins, so a size from the manifest is not replaced by one seen
    // during the download.
    if (total_ <= 0 && t > 0) total_ = t;
  }
  void update(int64_t written) {
    // A total of 5000 gives a step of 50 bytes. A total of 50 would give 0, so the step is raised
    // to 1.
    int64_t step = total_ > 0 ? std::max<int64_t>(total_ / 100, 1) : (int64_t{1} << 20);
    // The second condition reports the last byte even when less than a step remains: with total
    // 1000 and last_ 995, the 5 new bytes are below the step of 10 but still reported.
    if (written - last_ >= step || (total_ > 0 && written == total_ && last_ != written)) {
      last_ = written;
      fn_(written, total_);
    }
  }
  void finish(int64_t written) {
    // Does nothing if this count was already reported. With an unknown total the written count
    // stands in for it, so the final report reads as complete.
    if (last_ != written) fn_(written, total_ > 0 ? total_ : written);
  }

 private:
  const ProgressFn& fn_;
  int64_t total_;
  int64_t last_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<Updater>> Updater::create(Options opts) {
  auto current = parseVersion(opts.currentVersion);
  if (!current) return core::fail(current.error().wrap("updater: current version"));
  auto key = PublicKey::fromPem(opts.publicKeyPem);
  if (!key) return core::fail(key.error().wrap("updater"));
  if (opts.interval <= std::chrono::milliseconds::zero())
    return core::fail("updater: the check interval must be positive");
  // opts is moved from here on, so later code must read u->opts_.
  std::unique_ptr<Updater> u(new Updater(std::move(opts)));
  u->current_ = std::move(*current);
  u->key_ = std::move(*key);
  if (u->opts_.executablePath.empty()) {
    // Resolved now: once replaced, /proc/self/exe names a deleted file.
    auto exe = selfExecutable();
    if (!exe) return core::fail(exe.error().wrap("updater"));
    u->exe_ = std::move(*exe);
  } else {
    u->exe_ = u->opts_.executablePath;
  }
  // Needs exe_, because leftovers are looked for beside the resolved path.
  if (int n = removeLeftoverStaging(u->exe_); n > 0)
    core::log::info("removed leftover update files", {{"count", n}});
  if (u->opts_.args.empty()) {
    auto args = selfArguments();
    // If the process arguments cannot be read or are empty, the executable path alone serves as
    // the program name.
    u->args_ = args && !args->empty() ? std::move(*args) : std::vector<std::string>{u->exe_};
  } else {
    u->args_ = u->opts_.args;
  }
  return u;
}

void Updater::emit(const char* name, core::Json payload) const {
  if (opts_.emit) opts_.emit(name, std::move(payload));
}

// Hands the error back after emitting it, so a caller can report and return in one expression.
// Each failure should pass through here once.
core::Error Updater::reported(core::Error e) const {
  emit(kEventError, core::Json{{"message", e.text()}});
  return e;
}

std::string Updater::installedVersion() const {
  std::lock_guard lk(mu_);
  return installed_;
}

core::Result<std::optional<Release>> Updater::check(const core::Context& ctx) {
  core::http::Client client;
  core::http::Request req;
  req.url = opts_.manifestUrl;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kManifestTimeout;
  req.maxBody = kMaxManifestBytes;
  auto resp = client.send(ctx, req);
  if (!resp) return core::fail(reported(resp.error()));
  if (resp->status != 200)
    return core::fail(reported(
        core::Error(fmt::format("update manifest: server answered {}", resp->statusLine))));
  if (resp->truncated)
    return core::fail(reported(
        core::Error(fmt::format("update manifest: larger than {} MiB", kMaxManifestBytes >> 20))));
  auto release = parseManifest(resp->body, opts_.manifestUrl, opts_.target);
  if (!release) return core::fail(reported(release.error()));
  // The comparison is with the running version, not the installed one, so a release that is
  // installed but not yet started is still returned as available. Equal and older releases count
  // as no update.
  if (compareVersions(release->semver, current_) <= 0) {
    emit(kEventNone, nullptr);
    return std::nullopt;
  }
  emit(kEventAvailable, releaseJson(*release));
  return std::optional<Release>(std::move(*release));
}

core::Status Updater::install(const core::Context& ctx, const Release& release,
                              const ProgressFn& progress) {
  if (!release.isSigned()) return core::fail(reported(core::Error(std::string(kNotSigned))));
  // A second caller fails at once instead of waiting for the running download to end.
  std::unique_lock lk(installMu_, std::try_to_lock);
  if (!lk.owns_lock())
    return core::fail(reported(core::Error("an update is already being installed")));
  // installLocked() returns its errors without emitting them, so each failed install gives a
  // single event here.
  auto s = installLocked(ctx, release, progress);
  if (!s) return core::fail(reported(s.error()));
  return {};
}

// The caller must hold installMu_. Every return before a successful commit destroys staged, which
// deletes the partial file and leaves the executable as it was.
core::Status Updater::installLocked(const core::Context& ctx, const Release& release,
                                    const ProgressFn& progress) {
  if (installedVersion() == release.version) return {};  // already in place, waiting for a start
  const Artifact& art = release.artifact;
  auto staged = StagedFile::create(exe_);
  if (!staged) return core::fail(staged.error().wrap("stage update"));

  // Must be declared before throttle, which keeps a reference to it.
  ProgressFn report = [&](int64_t written, int64_t total) {
    if (progress) progress(written, total);
    emit(kEventProgress, core::Json{{"written", written}, {"total", total}});
  };
  ProgressThrottle throttle(report, art.size);
  Hasher hasher(art.digestAlgo);
  int64_t written = 0;
  std::string head;
  std::optional<core::Error> writeErr;
  int64_t limit = art.size > 0 ? art.size : kMaxArtifactBytes;
  bool tooLarge = false;

  core::http::Client client;
  core::http::Request req;
  req.url = art.url;
  req.timeout = kDownloadTimeout;
  req.onProgress = [&](int64_t, int64_t total) { throttle.setTotal(total); };
  req.onData = [&](std::string_view chunk) {
    // Checked before writing: with a limit of 5000 and 4900 bytes written, a 200-byte chunk is
    // refused and never reaches the file.
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      tooLarge = true;
      return false;
    }
    if (auto w = staged->write(chunk); !w) {
      writeErr = w.error();
      return false;
    }
    hasher.update(chunk);
    // Collects the first four bytes, the length of the ELF signature, even across small chunks: a
    // 1-byte chunk is followed by 3 bytes of the next.
    if (head.size() < 4) head.append(chunk.substr(0, 4 - head.size()));
    written += static_cast<int64_t>(chunk.size());
    throttle.update(written);
    return true;
  };
  auto resp = client.send(ctx, req);
  // The reasons recorded by onData are tested before resp, so the caller learns why the transfer
  // was stopped rather than just that it was.
  if (writeErr) return core::fail(writeErr->wrap("download artifact"));
  if (tooLarge)
    return core::failf("download artifact: larger than the {} bytes {}", limit,
                       art.size > 0 ? "the manifest announces" : "allowed");
  if (!resp) return core::fail(resp.error().wrap("download artifact"));
  if (resp->status != 200)
    return core::failf("download artifact: server answered {}", resp->statusLine);
  // Catches a download that is too short; one that is too long was stopped by the limit.
  if (art.size > 0 && written != art.size)
    return core::failf("download artifact: got {} bytes, the manifest announces {}", written,
                       art.size);
  throttle.finish(written);

  // Must precede the signature check: the plain Ed25519 branch verifies a signature over
  // art.digest, which vouches for the downloaded bytes only once they are known to match that
  // digest.
  if (auto d = checkDigest(art.digestAlgo, art.digest, hasher.finish()); !d)
    return core::fail(d.error());
  if (art.signatureAlgo == SignatureAlgo::Ed25519ph) {
    // This scheme is verified over the whole content, which was streamed to disk and has to be
    // read back into memory.
    auto body = staged->readBack();
    if (!body) return core::fail(body.error().wrap("read download"));
    if (auto v = verifyEd25519ph(key_, *body, art.signature); !v) return core::fail(v.error());
  } else {
    if (auto v = verifyEd25519(key_, art.digest, art.signature); !v) return core::fail(v.error());
  }
  if (!looksExecutable(head))
    return core::failf("downloaded artifact {} is not an executable program",
                       core::quote(art.filename));
  // The executable changes only here, after the size, digest, signature and file type have all
  // been accepted.
  if (auto c = staged->commit(); !c) return core::fail(c.error().wrap("replace executable"));
  {
    // Held just for the assignment, so installedVersion() does not wait for a download.
    std::lock_guard g(mu_);
    installed_ = release.version;
  }
  core::log::info("update installed", {{"version", release.version}, {"path", exe_}});
  return {};
}

core::Status Updater::restart() {
  // The reexec() path does not return on success; a restart callback may, and then the success
  // below is passed on.
  auto s = opts_.restart ? opts_.restart(exe_, args_) : reexec(exe_, args_);
  if (!s) return core::fail(reported(s.error().wrap("restart")));
  return {};
}

core::Status Updater::installLatest(const core::Context& ctx) {
  auto found = check(ctx);
  if (!found) return core::fail(found.error());
  // Having no update is a failure to this caller, but no error event is sent, since check() has
  // already emitted kEventNone.
  if (!*found) return core::fail(std::string(kNoUpdate));
  if (auto s = install(ctx, **found); !s) return s;
  return restart();
}

void Updater::run(const core::Context& ctx) {
  // Sleeping comes first, so the first check happens one interval after the start. A failed round
  // is logged and the loop goes on unless ctx is done.
  while (ctx.sleep(opts_.interval)) {
    if (opts_.periodicAllowed && !opts_.periodicAllowed()) continue;
    auto found = check(ctx);
    if (!found) {
      if (ctx.done()) return;
      core::log::warn("periodic update check", {{"err", found.error()}});
      continue;
    }
    // After an install without a restart, check() keeps returning the same release; this stops it
    // from being installed again each round.
    if (!*found || installedVersion() == (*found)->version) continue;
    // Tested here although install() refuses unsigned releases too, because install() would emit
    // an error event at every interval.
    if (!(*found)->isSigned()) {
      core::log::warn("update not installed: release is not signed",
                      {{"version", (*found)->version}});
      continue;
    }
    if (auto s = install(ctx, **found); !s) {
      if (ctx.done()) return;
      core::log::warn("periodic update install", {{"err", s.error()}});
    }
  }
}

}  // namespace updater
