// The tracker engine: watches the replay folder, decodes every replay that has stopped changing
// and whose header says the recording is over, hands the document to delivery, and retries the
// outbox now and then. Everything it does is reported through its hooks.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "replaydecode/decode.h"
#include "tracker/delivered.h"
#include "tracker/hooks.h"
#include "tracker/mark.h"
#include "tracker/pusher.h"

namespace tracker {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWatchPoll = 5s;
inline constexpr std::chrono::milliseconds kWatchFlushEvery = 5min;
inline constexpr size_t kWatchHeaderPeek = 65536;

struct Options {
  std::string Dir;     // the folder the game writes replays into
  std::string OutDir;  // a JSON copy of every decoded document goes here; empty: none
  replaydecode::Options Decode;
  std::string ServerURL;  // delivery is off when this or Token is empty
  std::string Token;
  std::string Outbox;                       // the match outbox folder
  std::chrono::milliseconds Poll{0};        // <= 0: kWatchPoll
  std::chrono::milliseconds FlushEvery{0};  // <= 0: kWatchFlushEvery
  tracker::Hooks Hooks;
  // Files an earlier engine of this process already handled, by name, in the state it handled
  // them (see Engine::ProcessedMarks); they are not decoded again while they stay so.
  std::map<std::string, FileMark> Processed;
  // The file that remembers, across starts, what was delivered or set aside (DeliveredLog);
  // used while delivery is on. Remembered files are decoded for their Decoded report (with
  // MatchDecoded::Delivery set) but never sent again. Empty: nothing is remembered.
  std::string StateFile;
};

// Which files were processed in which state, and what each looked like at the previous poll.
// Memory only; what outlives a start is the DeliveredLog.
struct WatchState {
  std::map<std::string, FileMark> done;
  std::map<std::string, FileMark> last;

  // True when the file kept this mark since the previous poll; otherwise remembers it.
  bool ready(const std::string& name, const FileMark& m);
  void markDone(const std::string& name, const FileMark& m);
};

class Engine {
 public:
  explicit Engine(Options opts);

  // Watches until ctx ends (no error then); fails at once when the folder cannot be read or
  // OutDir cannot be created.
  core::Status Run(const core::Context& ctx);
  // Decodes one replay file and delivers (and copies) its document.
  core::Status ProcessReplay(const core::Context& ctx, const std::string& path);
  // Retries the outbox now: (sent, failed). Safe to call from any task.
  std::pair<int, int> Flush(const core::Context& ctx);
  // .json files waiting in the outbox and set aside in its rejected folder. Any task.
  std::pair<int64_t, int64_t> OutboxCounts() const;
  tracker::Pusher& Pusher() { return *pusher_; }
  // What this engine has handled so far. Only once Run has returned (or on the engine's task).
  std::map<std::string, FileMark> ProcessedMarks() const { return state_.done; }
  const Options& options() const { return opts_; }

  // One poll of the folder (exposed for tests and benchmarks; engine task only).
  void tick(const core::Context& ctx);

 private:
  // ProcessReplay with the stage that failed: "decode" (nothing was delivered) or "process".
  // With a mark, the outcome is remembered in the log.
  std::expected<void, std::pair<std::string, core::Error>> process(const core::Context& ctx,
                                                                   const std::string& path,
                                                                   const FileMark* mark = nullptr);
  // A file whose delivery is remembered: decoded for the report only.
  void showRemembered(const std::string& name, const Delivery& remembered);

  Options opts_;
  std::unique_ptr<DeliveredLog> log_;  // null without a state file or with delivery off
  bool logTrimmed_ = false;            // the log lost the files gone since the start
  std::unique_ptr<tracker::Pusher> pusher_;
  WatchState state_;
  std::string readDirErr_;  // the folder's last read failure, logged once until it changes
};

}  // namespace tracker
