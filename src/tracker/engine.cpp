#include "tracker/engine.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "outbox/spool.h"
#include "replay/header.h"
#include "serverapi/serverapi.h"

namespace tracker {

namespace {

bool isReplayName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  constexpr std::string_view want = ".replay";
  return ext.size() == want.size() &&
         std::equal(ext.begin(), ext.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

struct Entry {
  std::string name;
  FileMark mark;
};

// The folder's replay files with their marks, in name order. Files whose information cannot be
// read are left out, and so is all but regular files (also behind a symlink): opening a named pipe
// to peek at its header would block the engine until some writer came along.
core::Result<std::vector<Entry>> listReplays(const std::string& dir) {
  auto entries = core::listDir(dir, isReplayName);
  if (!entries) return core::fail(entries.error());
  std::vector<Entry> out;
  out.reserve(entries->size());
  for (auto& e : *entries)
    if (e.type == core::EntryType::Regular)
      out.push_back({std::move(e.name), FileMark{e.size, e.mtimeNs}});
  return out;
}

// The first kWatchHeaderPeek bytes of a file. Non-blocking: a file swapped for a named pipe since
// it was listed cannot stall the engine.
core::Result<std::string> peek(const std::string& path) {
  return core::readFile(path, {.maxBytes = kWatchHeaderPeek, .head = true, .nonBlocking = true});
}

}  // namespace

bool WatchState::ready(const std::string& name, const FileMark& m) {
  auto it = last.find(name);
  if (it != last.end() && it->second == m) return true;
  last[name] = m;
  return false;
}

void WatchState::markDone(const std::string& name, const FileMark& m) {
  done[name] = m;
  last.erase(name);
}

Engine::Engine(Options opts) : opts_(std::move(opts)) {
  if (opts_.Poll <= std::chrono::milliseconds::zero()) opts_.Poll = kWatchPoll;
  if (opts_.FlushEvery <= std::chrono::milliseconds::zero()) opts_.FlushEvery = kWatchFlushEvery;
  const bool delivering = !opts_.ServerURL.empty() && !opts_.Token.empty();
  Hooks delivery = opts_.Hooks;
  if (delivering && !opts_.StateFile.empty()) {
    log_ = std::make_unique<DeliveredLog>(opts_.StateFile, opts_.Dir, opts_.Outbox);
    // What a flush does to a spooled match (on whichever task flushes) is remembered too.
    DeliveredLog* log = log_.get();
    // Saved at once: an outbox document is gone from the outbox from then on.
    delivery.Pushed = [log, hook = opts_.Hooks.Pushed](const std::string& id) {
      log->settle(sanitiseName(id), "pushed");
      log->save();
      if (hook) hook(id);
    };
    delivery.Rejected = [log, hook = opts_.Hooks.Rejected](const std::string& file, int status,
                                                           const std::string& body) {
      log->settle(file.ends_with(".json") ? file.substr(0, file.size() - 5) : file, "rejected");
      log->save();
      if (hook) hook(file, status, body);
    };
  }
  pusher_ = std::make_unique<tracker::Pusher>(serverapi::BaseURL(opts_.ServerURL), opts_.Token,
                                              opts_.Outbox, std::move(delivery));
  state_.done = std::move(opts_.Processed);
  opts_.Processed.clear();
}

core::Status Engine::Run(const core::Context& ctx) {
  if (auto first = listReplays(opts_.Dir); !first) return core::fail(first.error());
  if (!opts_.OutDir.empty())
    if (auto st = core::makeDirs(opts_.OutDir, 0755); !st) return st;
  core::log::info("watching for finished replays", {{"dir", opts_.Dir}, {"poll", opts_.Poll}});
  auto lastFlush = core::Clock::now();
  auto next = core::Clock::now();
  while (!ctx.done()) {
    tick(ctx);
    if (opts_.Hooks.Heartbeat) opts_.Hooks.Heartbeat({std::chrono::system_clock::now(), opts_.Dir});
    auto now = core::Clock::now();
    if (pusher_->Enabled() && now - lastFlush >= opts_.FlushEvery) {
      auto [sent, failed] = Flush(ctx);
      if (sent > 0 || failed > 0)
        core::log::info("outbox", {{"sent", sent}, {"still_waiting", failed}});
      lastFlush = core::Clock::now();
    }
    // A ticker: polls keep their pace, and a slow poll is followed at once by the next one
    // rather than by a queue of them.
    next += opts_.Poll;
    now = core::Clock::now();
    if (next <= now) {
      next = now;
      continue;
    }
    if (!ctx.sleep(next - now)) break;
  }
  if (log_) log_->save();
  return {};
}

void Engine::tick(const core::Context& ctx) {
  auto entries = listReplays(opts_.Dir);
  if (!entries) {
    // Reported at every poll, logged once: a folder gone for an hour is one line, not 720.
    if (entries.error().text() != readDirErr_)
      core::log::warn("watch: read dir", {{"err", entries.error()}});
    readDirErr_ = entries.error().text();
    if (opts_.Hooks.Error) opts_.Hooks.Error("read dir", "", entries.error());
    return;
  }
  if (!readDirErr_.empty()) {
    core::log::info("watch: replay folder readable again", {{"dir", opts_.Dir}});
    readDirErr_.clear();
  }
  // The listing and the done map are both in name order: one walk along both instead of a
  // search per file (a poll of a large folder of handled replays is nothing else).
  auto done = state_.done.begin();
  for (const auto& [name, mark] : *entries) {
    // A stop must not wait for a whole folder of decodes; what is left is seen again later.
    if (ctx.done()) break;
    while (done != state_.done.end() && done->first < name) ++done;
    if (done != state_.done.end() && done->first == name && done->second == mark) continue;
    // Delivered (or set aside) by an earlier start in this very state: shown, not sent.
    if (log_) {
      if (auto remembered = log_->find(name, mark)) {
        if (remembered->state != "failed") {
          showRemembered(name, *remembered);
        } else if (auto st = process(ctx, core::joinPath(opts_.Dir, name), &mark);
                   !st && st.error().first != "decode") {
          // It did not decode before and was reported then; this build may read it. Failing
          // again it keeps its row and is not reported again.
          core::log::error("watch: process replay", {{"replay", name}, {"err", st.error().second}});
          if (opts_.Hooks.Error) opts_.Hooks.Error(st.error().first, name, st.error().second);
        }
        state_.markDone(name, mark);
        continue;
      }
    }
    if (!state_.ready(name, mark)) continue;
    std::string path = core::joinPath(opts_.Dir, name);
    auto head = peek(path);
    core::Result<replay::Header> h = head ? replay::ParseHeader(std::string_view(*head))
                                          : core::Result<replay::Header>(core::fail(head.error()));
    if (!h) {
      if (h.error().is(replay::ErrTruncated())) {
        core::log::debug("watch: header not written yet", {{"replay", name}});
        continue;
      }
      core::log::error("watch: unreadable replay header", {{"replay", name}, {"err", h.error()}});
      if (opts_.Hooks.Error) opts_.Hooks.Error("header", name, h.error());
      state_.markDone(name, mark);
      continue;
    }
    if (h->IsLive) continue;
    if (auto st = process(ctx, path, &mark); !st) {
      const auto& [stage, err] = st.error();
      core::log::error("watch: process replay", {{"replay", name}, {"stage", stage}, {"err", err}});
      if (opts_.Hooks.Error) opts_.Hooks.Error(stage, name, err);
    }
    state_.markDone(name, mark);
  }
  // Forget files that are gone, so the state stays as large as the folder.
  auto present = [&](const std::string& name) {
    return std::binary_search(entries->begin(), entries->end(), name,
                              [](const auto& a, const auto& b) {
                                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Entry>)
                                  return a.name < b;
                                else
                                  return a < b.name;
                              });
  };
  // Maps are walked in name order, so one cursor along the listing serves each of them.
  auto goneFrom = [&] {
    return [&, i = size_t{0}](const auto& kv) mutable {
      while (i < entries->size() && (*entries)[i].name < kv.first) ++i;
      return i == entries->size() || (*entries)[i].name != kv.first;
    };
  };
  const bool dropped = std::erase_if(state_.done, goneFrom()) > 0;
  std::erase_if(state_.last, goneFrom());
  if (log_) {
    // Every file the log holds is done from the first poll on (remembered or handled here), so
    // after that first trim only a file dropped from done can have left the log stale.
    if (dropped || !logTrimmed_) log_->keepOnly(present);
    logTrimmed_ = true;
    log_->save();
  }
}

void Engine::showRemembered(const std::string& name, const Delivery& remembered) {
  Delivery d = remembered;
  if (d.state == "spooled") {
    // A flush may have settled it after the last save (a kill in between): the outbox is what
    // tells whether it still waits.
    std::string file = sanitiseName(d.replayID) + ".json";
    auto there = [](const std::string& p) {
      std::error_code ec;
      return std::filesystem::exists(p, ec);
    };
    if (!there(core::joinPath(opts_.Outbox, file))) {
      d.state = there(core::joinPath(core::joinPath(opts_.Outbox, "rejected"), file)) ? "rejected"
                                                                                      : "pushed";
      log_->record(name, d);
    }
  }
  std::string path = core::joinPath(opts_.Dir, name);
  auto start = core::Clock::now();
  auto decoded = replaydecode::DecodeFile(path, opts_.Decode);
  if (!decoded) {
    // Reported when it first failed; the row comes back, the report does not.
    if (opts_.Hooks.DecodeFailed)
      opts_.Hooks.DecodeFailed(name, core::wrapf(decoded.error(), "decode"));
    return;
  }
  if (!opts_.Hooks.Decoded) return;
  MatchDecoded m{decoded->Doc.ReplayID,      decoded->Doc, *decoded,
                 core::Clock::now() - start, name,         d.state};
  opts_.Hooks.Decoded(m);
}

core::Status Engine::ProcessReplay(const core::Context& ctx, const std::string& path) {
  if (auto st = process(ctx, path); !st) return core::fail(st.error().second);
  return {};
}

std::expected<void, std::pair<std::string, core::Error>> Engine::process(const core::Context& ctx,
                                                                         const std::string& path,
                                                                         const FileMark* mark) {
  auto failAt = [](std::string stage, core::Error err) {
    return std::unexpected(std::pair{std::move(stage), std::move(err)});
  };
  auto start = core::Clock::now();
  auto decoded = replaydecode::DecodeFile(path, opts_.Decode);
  // The name as listed: the folder part ends at either separator on Windows.
  std::string file = core::utf8Of(core::pathOf(path).filename());
  if (!decoded) {
    // Nothing is delivered for a replay that does not decode (one cut short included).
    core::Error err = core::wrapf(decoded.error(), "decode");
    if (opts_.Hooks.DecodeFailed) opts_.Hooks.DecodeFailed(file, err);
    if (log_ && mark) {
      log_->record(file, {*mark, "", "failed"});
      log_->save(true);
    }
    return failAt("decode", err);
  }
  const fortnite::MatchDoc& doc = decoded->Doc;
  core::log::info("replay decoded", {{"replay", file},
                                     {"replay_id", doc.ReplayID},
                                     {"warnings", static_cast<int64_t>(decoded->Warnings.size())}});
  if (opts_.Hooks.Decoded) {
    MatchDecoded m{doc.ReplayID, doc, *decoded, core::Clock::now() - start, file};
    opts_.Hooks.Decoded(m);
  }
  if (pusher_->Enabled()) {
    auto sent = pusher_->Send(ctx, doc);
    if (!sent) return failAt("process", core::wrapf(sent.error(), "push"));
    if (log_ && mark) {
      log_->record(file,
                   {*mark, doc.ReplayID, *sent == Pusher::Sent::Pushed ? "pushed" : "spooled"});
      // Soon rather than at once: a folder of new replays would rewrite the file per replay.
      log_->save(true);
    }
  }
  if (!opts_.OutDir.empty()) {
    std::string out = core::joinPath(opts_.OutDir, doc.ReplayID + ".json");
    // Run creates the folder; this also serves callers that process a single file.
    if (auto st = core::makeDirs(opts_.OutDir, 0755); !st)
      return failAt("process", core::wrapf(st.error(), "write {}", out));
    if (auto st = core::writeFileAtomic(out, doc.toJson(), 0644); !st)
      return failAt("process", core::wrapf(st.error(), "write {}", out));
  }
  return {};
}

std::pair<int, int> Engine::Flush(const core::Context& ctx) {
  auto counts = pusher_->Flush(ctx);
  if (log_) log_->save();
  return counts;
}

std::pair<int64_t, int64_t> Engine::OutboxCounts() const {
  if (opts_.Outbox.empty()) return {0, 0};
  return {static_cast<int64_t>(outbox::queued(opts_.Outbox).size()),
          static_cast<int64_t>(outbox::queued(core::joinPath(opts_.Outbox, "rejected")).size())};
}

}  // namespace tracker
