/*
 * Posts match documents to the server and keeps the ones that fail as files in a spool. Send
 * handles a fresh document and Flush works through the spooled ones; both go through post, which
 * separates refusals that are final from failures worth retrying. Flush then takes a delivered
 * file out, quarantines a finally refused one and leaves the rest for its next call.
 */
#include "tracker/pusher.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "serverapi/serverapi.h"

namespace tracker {

namespace {

constexpr std::string_view kStream = "/fortnite/match";

}  // namespace

std::string PermanentError::text() const {
  return fmt::format("push rejected ({}): {}", status, body);
}

std::string sanitiseName(std::string_view replayID) {
  std::string out(replayID);
  // Replaces byte by byte, so the length stays the same: "a/b c" becomes "a_b_c", and a two-byte
  // UTF-8 letter becomes two underscores.
  for (char& c : out) {
    bool keep = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!keep) c = '_';
  }
  return out;
}

Pusher::Pusher(std::string base, std::string token, std::string outbox, Hooks hooks)
    : hook_(base, std::move(token), std::string(kStream), serverapi::kMatchTimeout),
      spool_(std::move(outbox)),
      hooks_(std::move(hooks)) {}

std::expected<void, PostFailure> Pusher::post(const core::Context& ctx, const std::string& body) {
  const auto& secrets = hook_.secrets();
  auto resp = hook_.post(ctx, body);
  // Without a response there is no verdict from the server, so the failure carries no
  // PermanentError and can be retried.
  if (!resp) return std::unexpected(PostFailure{resp.error(), std::nullopt});
  if (serverapi::OK(*resp)) return {};
  int s = resp->status;
  // Reported in addition to the result: 401 and 403 also fall into the permanent range below.
  if ((s == 401 || s == 403) && hooks_.Refused)
    hooks_.Refused(s, serverapi::Mask(core::trimSpace(resp->body), secrets));
  // 404 is permanent, for example, while 429 and 503 are left retryable.
  if (s >= 400 && s <= 499 && s != 429) {
    PermanentError p{s, serverapi::Mask(core::trimSpace(resp->body), secrets)};
    return std::unexpected(PostFailure{core::Error(p.text()), p});
  }
  return std::unexpected(PostFailure{serverapi::StatusError("push", *resp, secrets), std::nullopt});
}

core::Result<Pusher::Sent> Pusher::Send(const core::Context& ctx, const fortnite::MatchDoc& doc) {
  std::string body = doc.toJson();
  auto posted = post(ctx, body);
  if (posted) {
    core::log::info("match delivered", {{"replay_id", doc.ReplayID}});
    if (hooks_.Pushed) hooks_.Pushed(doc.ReplayID);
    return Sent::Pushed;
  }
  const core::Error& postErr = posted.error().err;
  // Spools after a failure of either kind; a permanent one is sorted out by the next Flush.
  // Spooling counts as success, so an error is returned only if this fails too.
  if (auto st = spool_.put(sanitiseName(doc.ReplayID) + ".json", body); !st) {
    return core::fail(core::Error(fmt::format("{} (and could not spool it: {})", postErr.text(),
                                              serverapi::Mask(st.error().text(), hook_.secrets())),
                                  postErr));
  }
  core::log::warn("match kept for retry", {{"replay", doc.ReplayID}, {"err", postErr}});
  if (hooks_.Spooled) hooks_.Spooled(doc.ReplayID, postErr);
  return Sent::Spooled;
}

std::pair<int, int> Pusher::Flush(const core::Context& ctx) {
  if (!Enabled() || !spool_.configured()) return {0, 0};
  int sent = 0, failed = 0;
  spool_.flush(ctx, 0, [&](const core::Result<outbox::Item>& item) {
    if (!item) {
      ++failed;
      return true;
    }
    const std::string& name = item->name;
    auto posted = post(ctx, item->body);
    if (posted) {
      // Taken only after the server accepted the body, so an interrupted post leaves the file for
      // another try.
      spool_.take(*item);
      // Cuts the five characters of ".json", so "older.json" is reported as "older"; names must
      // have that ending, as those from Send do.
      std::string stem = name.substr(0, name.size() - 5);
      core::log::info("match delivered", {{"replay_id", stem}, {"from", "outbox"}});
      if (hooks_.Pushed) hooks_.Pushed(stem);
      ++sent;
      return true;
    }
    const PostFailure& f = posted.error();
    if (f.permanent) {
      spool_.quarantine(*item);
      core::log::warn("match rejected by the server", {{"file", name}, {"err", f.err}});
      if (hooks_.Rejected) hooks_.Rejected(name, f.permanent->status, f.permanent->body);
    } else {
      core::log::warn("match still undelivered", {{"file", name}, {"err", f.err}});
    }
    ++failed;
    return true;
  });
  // An empty outbox stays silent; quarantined, unreadable and still waiting items all count as
  // failed.
  if (sent + failed > 0 && hooks_.Flushed) hooks_.Flushed(sent, failed);
  return {sent, failed};
}

}  // namespace tracker
