#include "scribe/delivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "scribe/engine.h"
#include "serverapi/serverapi.h"

namespace scribe {

namespace {

constexpr std::string_view kStream = "/speech";
// Far beyond any batch of 200 lines; a larger file is left alone rather than read into memory.
constexpr size_t kOutboxFileMax = 64 << 20;

}  // namespace

const core::Error& errPushBacklog() {
  static const core::Error e("delivery backlog while a push is in flight");
  return e;
}

// The zero padding makes byte order follow Seq order within a session: 000000000042 sorts before
// 000000000101, while a plain 42 would sort after 101.
std::string spoolName(const std::string& session, int64_t firstSeq) {
  return fmt::format("{}-{:012d}.json", session, firstSeq);
}

Pusher::Pusher(std::string base, std::string token, std::string outbox)
    : hook_(base, std::move(token), std::string(kStream), serverapi::kSpeechTimeout),
      spool_(std::move(outbox)) {}

core::Result<SpeechResult> Pusher::post(const core::Context& ctx, const SpeechBatch& batch) {
  const auto& secrets = hook_.secrets();
  auto resp = hook_.post(ctx, batch.encode());
  if (!resp) return core::fail(resp.error());
  if (!serverapi::OK(*resp)) return core::fail(serverapi::StatusError("push", *resp, secrets));
  auto r = SpeechResult::decode(resp->body);
  if (!r)
    return core::fail(
        core::Error("push: parse response: " + serverapi::Mask(r.error().text(), secrets)));
  return r;
}

core::Status Pusher::spool(const SpeechBatch& batch) {
  if (!spool_.configured()) return core::fail("no outbox configured");
  if (batch.Utterances.empty()) return {};
  return spool_.put(spoolName(batch.Session, batch.Utterances.front().Seq), batch.encode());
}

void Pusher::flush(const core::Context& ctx, const DeliveredHook& delivered) {
  if (!enabled() || !spool_.configured()) return;
  spool_.flush(ctx, kOutboxFileMax, [&](const core::Result<outbox::Item>& item) {
    if (!item) return true;
    auto batch = SpeechBatch::decode(item->body);
    if (!batch || batch->Utterances.empty()) {
      core::log::warn("scribe: outbox file is not a batch", {{"file", item->name}});
      spool_.quarantine(*item);
      return true;
    }
    auto r = post(ctx, *batch);
    if (!r || r->Dropped > 0) return false;
    spool_.take(*item);
    if (delivered) delivered(r->Stored, r->Duplicate, r->Dropped);
    return true;
  });
}

void FlushOutbox(const core::Context& ctx, const std::string& serverURL, const std::string& token,
                 const std::string& outbox) {
  Pusher p(serverURL, token, outbox);
  p.flush(ctx, nullptr);
}

// ---- the engine's delivery task ----

void Engine::spool(const std::string& session, const std::vector<Utterance>& utterances,
                   const core::Error& cause) {
  auto st = pusher_->spool(SpeechBatch{session, utterances});
  if (st) {
    if (opts_.Hooks.Spooled) opts_.Hooks.Spooled(cause);
    return;
  }
  reportError("push", core::Error(fmt::format("{} (and could not spool the batch: {})",
                                              cause.text(), st.error().text()),
                                  cause));
}

void Engine::pushBatch(const core::Context& ctx, const std::string& session,
                       const std::vector<Utterance>& utterances) {
  if (utterances.empty()) return;
  if (!pusher_->enabled()) {
    spool(session, utterances, core::Error("no server configured"));
    return;
  }
  auto r = pusher_->post(ctx, SpeechBatch{session, utterances});
  if (!r) {
    spool(session, utterances, r.error());
    return;
  }
  if (opts_.Hooks.Delivered) opts_.Hooks.Delivered(r->Stored, r->Duplicate, r->Dropped);
  if (r->Dropped > 0) {
    spool(session, utterances,
          core::Error(fmt::format("server dropped {} of {} lines (companion clock ahead of the "
                                  "server?)",
                                  r->Dropped, utterances.size())));
  }
}

core::Status Engine::deliver(const core::Context& ctx, Queue<Utterance>& in) {
  const auto pushStep = opts_.PushEvery > 0ms ? opts_.PushEvery : kPushEvery;
  const auto flushStep = opts_.FlushEvery > 0ms ? opts_.FlushEvery : kOutboxFlushEvery;
  std::vector<Utterance> pending;

  // The in-flight slot: at most one background push.
  std::thread inFlight;
  std::atomic<bool> busy{false};
  auto freeSlot = [&] {
    if (inFlight.joinable()) inFlight.join();
  };

  auto take = [&](size_t n) {
    std::vector<Utterance> batch(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    return batch;
  };

  auto push = [&] {
    while (!pending.empty()) {
      size_t n = std::min(kPushBatchMax, pending.size());
      if (!busy.load()) {
        freeSlot();
        busy = true;
        inFlight = std::thread([this, ctx, &busy, batch = take(n)] {
          pushBatch(ctx, session_, batch);
          busy = false;
        });
        continue;
      }
      if (pending.size() <= kPushBatchMax) break;
      spool(session_, take(n), errPushBacklog());
    }
  };

  const core::Context never = core::Context::background();
  auto nextPush = core::Clock::now() + pushStep;
  auto nextFlush = core::Clock::now() + flushStep;
  for (;;) {
    // Ticks first, so that a steady stream of utterances never starves them. Once the engine
    // stops, what is pending waits for the final delivery below.
    auto now = core::Clock::now();
    if (now >= nextFlush) {
      nextFlush = now + flushStep;
      if (!ctx.done()) pusher_->flush(ctx, opts_.Hooks.Delivered);
    }
    if (now >= nextPush) {
      nextPush = now + pushStep;
      if (!ctx.done()) push();
    }
    Utterance u;
    auto got = in.take(never, u, std::min(nextPush, nextFlush));
    if (got == Queue<Utterance>::Got::Item) pending.push_back(std::move(u));
    if (got == Queue<Utterance>::Got::Closed) break;
  }

  freeSlot();
  auto [finalCtx, cancel] = never.withTimeout(kFinalDeliveryTimeout);
  while (!pending.empty()) {
    auto batch = take(std::min(kPushBatchMax, pending.size()));
    pushBatch(finalCtx, session_, batch);
  }
  if (auto e = ctx.err()) return core::fail(*e);
  return {};
}

}  // namespace scribe
