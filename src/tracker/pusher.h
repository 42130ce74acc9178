// Match delivery: posts documents to the server's match hook, spools what could not be delivered
// into the outbox folder, and retries the outbox, quarantining what the server refuses for good.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "fortnite/matchdoc.h"
#include "outbox/spool.h"
#include "serverapi/serverapi.h"
#include "tracker/hooks.h"

namespace tracker {

// A refusal by the server (4xx other than 429): the document will never be taken as it is.
struct PermanentError {
  int status = 0;
  std::string body;  // trimmed
  // "push rejected (<status>): <trimmed body>"
  std::string text() const;
};

// The outcome of one failed post: the error, and the refusal when it was one.
struct PostFailure {
  core::Error err;
  std::optional<PermanentError> permanent;
};

// The file name an outbox document gets: the replay id with every character other than
// "-", ".", "0"-"9", "A"-"Z", "_" and "a"-"z" replaced by one "_" (per byte).
std::string sanitiseName(std::string_view replayID);

class Pusher {
 public:
  // base is used as given after trailing slashes are removed; an empty base or token turns
  // delivery off; an empty outbox means none.
  Pusher(std::string base, std::string token, std::string outbox, Hooks hooks);
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  bool Enabled() const { return hook_.enabled(); }
  enum class Sent { Pushed, Spooled };
  // Posts the document now, spooling it on any failure; says which. Fails only when it could be
  // neither posted nor spooled.
  core::Result<Sent> Send(const core::Context& ctx, const fortnite::MatchDoc& doc);
  // Retries the outbox: (sent, failed). One flush at a time per outbox folder in this process;
  // a second caller waits and then sees only what is left.
  std::pair<int, int> Flush(const core::Context& ctx);
  // One post of a JSON body to the match hook.
  std::expected<void, PostFailure> post(const core::Context& ctx, const std::string& body);

  const std::string& outbox() const { return spool_.folder(); }

 private:
  serverapi::HookPoster hook_;
  outbox::Spool spool_;
  Hooks hooks_;
};

}  // namespace tracker
