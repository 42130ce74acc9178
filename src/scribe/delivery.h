// Utterance delivery: batches posted to the server's speech hook, an outbox folder for batches
// that could not be delivered, and the retry of that outbox in ascending file-name order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "scribe/utterance.h"

namespace scribe {

inline constexpr size_t pushBatchMax = 200;

// The cause given when overflow batches are spooled because a push is still running.
const core::Error& errPushBacklog();

// The outbox file of a batch: session + "-" + the first Seq in 12 digits + ".json".
std::string spoolName(const std::string& session, int64_t firstSeq);

// The queued files of an outbox folder (non-directories ending in ".json"), in ascending byte
// order; empty when the folder can't be read.
std::vector<std::string> spoolFiles(const std::string& folder);
// Deletes ".tmp" leftovers of interrupted writes that are more than 10 minutes old.
void sweepTemp(const std::string& folder);
// Moves a file that is not a batch to the folder's "rejected" sub-folder (quietly).
void quarantine(const std::string& folder, const std::string& name);

using DeliveredHook = std::function<void(int64_t stored, int64_t duplicate, int64_t dropped)>;

class pusher {
 public:
  // Trailing '/' are removed from base; empty base or token: delivery is off; empty outbox: none.
  pusher(std::string base, std::string token, std::string outbox);
  ~pusher();
  pusher(const pusher&) = delete;
  pusher& operator=(const pusher&) = delete;

  bool enabled() const { return !base_.empty() && !token_.empty(); }
  const std::string& outbox() const { return outbox_; }
  const std::string& token() const { return token_; }

  core::Result<speechResult> post(const core::Context& ctx, const speechBatch& batch);
  core::Status spool(const speechBatch& batch);
  // Retries the outbox in ascending order, stopping at the first file that fails or is dropped
  // in part.
  void flush(const core::Context& ctx, const DeliveredHook& delivered);

 private:
  std::string base_;
  std::string token_;
  std::string outbox_;
  std::unique_ptr<core::http::Client> client_;
};

// One retry of an outbox without an engine (a disarmed companion).
void FlushOutbox(const core::Context& ctx, const std::string& serverURL, const std::string& token,
                 const std::string& outbox);

}  // namespace scribe
