// Utterance delivery: batches posted to the server's speech hook, an outbox folder for batches
// that could not be delivered, and the retry of that outbox in ascending file-name order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "outbox/spool.h"
#include "scribe/utterance.h"
#include "serverapi/serverapi.h"

namespace scribe {

inline constexpr size_t kPushBatchMax = 200;

// The cause given when overflow batches are spooled because a push is still running.
const core::Error& errPushBacklog();

// The outbox file of a batch: session + "-" + the first Seq in 12 digits + ".json".
std::string spoolName(const std::string& session, int64_t firstSeq);

using DeliveredHook = std::function<void(int64_t stored, int64_t duplicate, int64_t dropped)>;

class Pusher {
 public:
  // Trailing '/' are removed from base; empty base or token: delivery is off; empty outbox: none.
  Pusher(std::string base, std::string token, std::string outbox);
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  bool enabled() const { return hook_.enabled(); }
  const std::string& outbox() const { return spool_.folder(); }

  core::Result<SpeechResult> post(const core::Context& ctx, const SpeechBatch& batch);
  core::Status spool(const SpeechBatch& batch);
  // Retries the outbox in ascending order, stopping at the first file that fails or is dropped
  // in part; a file that is not a batch goes to the outbox's "rejected" folder.
  void flush(const core::Context& ctx, const DeliveredHook& delivered);

 private:
  serverapi::HookPoster hook_;
  outbox::Spool spool_;
};

// One retry of an outbox without an engine (a disarmed companion).
void FlushOutbox(const core::Context& ctx, const std::string& serverURL, const std::string& token,
                 const std::string& outbox);

}  // namespace scribe
